// SPDX-License-Identifier: MIT
#ifndef QCOPTOOLBUS_H
#define QCOPTOOLBUS_H

#include "qcopbus.h"
#include "qcopsdbus.h"

#include <QByteArray>
#include <QList>

#include <functional>
#include <optional>

// A connection of qcop's own to the session bus, apart from the one the QCop service
// shares in the process: for watching (monitor) and for asking the bus about names
// (channels, and who sent a message). Every wait has a deadline of about a second
// without any sign of life, as the service's own connection has.
class QCopToolBus
{
public:
    // As the QCop service tells of its own connection.
    using Fault = QCopBus::BusFault;
    using Health = QCopBus::BusHealth;
    // The line qcop prints for it, without "qcop: ".
    static QByteArray describe(const Health &health);

    // Connects, and waits until the bus has taken the connection or the deadline passed.
    QCopToolBus();
    QCopToolBus(const QCopToolBus &) = delete;
    QCopToolBus &operator=(const QCopToolBus &) = delete;

    const Health &health() const { return m_health; }
    bool ok() const { return m_health.fault == Fault::None; }
    sd_bus *handle() const { return m_bus.get(); }

    // The bus's own methods, each waited for; nothing when the bus refused the
    // question or failed (health() then says how).
    std::optional<QList<QByteArray>> listNames();
    std::optional<QList<QByteArray>> listQueuedOwners(const QByteArray &name);
    std::optional<quint32> pidOf(const QByteArray &name);
    // BecomeMonitor with these rules; false when the bus will not make this connection
    // a monitor (*error says why), which leaves it as it was.
    bool becomeMonitor(const QList<QByteArray> &rules, QByteArray *error);
    bool addMatch(const QByteArray &rule, QByteArray *error);

    // Asks GetConnectionUnixProcessID without waiting: done gets the pid, or nothing
    // when the bus would not tell, once the answer is read (processReady()), or when
    // the call's second has passed. The slot cancels the question when unref'd.
    using PidDone = void (*)(std::optional<quint32> pid, void *userdata);
    bool askPidOf(const QByteArray &name, PidDone done, void *userdata, sd_bus_slot **slot);

    // Handles everything that has arrived, without waiting; false once the bus has
    // gone (health() then says how).
    bool processReady();
    // Waits until either connection has something to handle, or a call of either
    // is due to time out.
    static void waitForEither(QCopToolBus &a, QCopToolBus &b);

private:
    // Appends a call's arguments; a negative errno when it cannot.
    using Append = std::function<int(sd_bus_message *)>;
    // A call of the bus's own, waited for; the reply, or null with *error (if given)
    // saying why.
    QCopSdBus::Message call(const char *interface, const char *member, const Append &append, QByteArray *error);
    bool driveUntilReady();
    void fail(Fault fault, QByteArray reason = QByteArray());

    QCopSdBus::Bus m_bus;
    Health m_health;
    bool m_ready = false;
};

// The command a process runs, as its first argument says; empty when it cannot be read.
QByteArray commandOf(quint32 pid);

#endif
