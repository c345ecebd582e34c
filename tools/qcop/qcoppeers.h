// SPDX-License-Identifier: MIT
#ifndef QCOPPEERS_H
#define QCOPPEERS_H

#include "qcopquote.h"

#include <QByteArray>
#include <QHash>

#include <memory>
#include <optional>

class QCopToolBus;
struct sd_bus_slot;

// The processes behind bus connections, as qcop names them: unique name, pid and
// command, looked up once per connection (unique names are never reused).
//
// A connection may be gone a moment after it sent: a monitor asks about it as soon
// as it appears (request(), answered while the bus connection is processed) and
// keeps what the bus told, so that a sender that sends once and ends is named.
class QCopPeers
{
public:
    struct Peer
    {
        QByteArray name;
        std::optional<quint32> pid; // none once the connection has gone
        QByteArray command;
    };

    explicit QCopPeers(QCopToolBus &bus) : m_bus(bus) {}
    ~QCopPeers();
    QCopPeers(const QCopPeers &) = delete;
    QCopPeers &operator=(const QCopPeers &) = delete;

    // Asks the bus now, waiting for its answer, unless the peer is known.
    Peer of(const QByteArray &name);

    // Asks without waiting, unless the peer is known or already asked about.
    void request(const QByteArray &name);
    // Known, or asked about and answered (if only with "not known"): of() then
    // tells without asking again.
    bool settled(const QByteArray &name) const;

    // NAME PID COMMAND, with ? for what is not known.
    static void writeText(const QCopQuote::Sink &out, const Peer &peer);
    // {"name":...,"pid":...,"command":...}, null for what is not known.
    static void writeJson(const QCopQuote::Sink &out, const Peer &peer);

private:
    struct Question
    {
        QCopPeers *peers;
        QByteArray name;
        sd_bus_slot *slot = nullptr;
    };
    static void onAnswer(std::optional<quint32> pid, void *userdata);
    void remember(const Peer &peer);

    QCopToolBus &m_bus;
    QHash<QByteArray, Peer> m_known;
    // Answered without a pid: gone before the bus was asked. Unique names are never
    // given again, so the answer stands.
    QHash<QByteArray, Peer> m_unknown;
    QHash<QByteArray, std::shared_ptr<Question>> m_asked;
    // The command of each process seen, with its start time, which tells a pid given
    // again to another process: a process has more than one connection, and the one
    // it sends on may be answered for only once it has ended.
    struct Command
    {
        qint64 started;
        QByteArray command;
    };
    QHash<quint32, Command> m_commands;
    QByteArray commandOfProcess(quint32 pid);
};

#endif
