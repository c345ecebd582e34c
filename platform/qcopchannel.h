// SPDX-License-Identifier: MIT
// QCopChannel: a listener on one QCop channel, and the service's static send() and isRegistered().
// Use: QCopChannel ch("EZX/System"); connect(&ch, &QCopChannel::received, ...); QCopChannel::send(c, m, d);
#ifndef QCOPCHANNEL_H
#define QCOPCHANNEL_H

#include "ezx_platform_export.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

struct QCopChannelPrivate;

// A listener on one QCop channel, and the static operations of the QCop service.
// Channels and message signatures are 8-bit (Latin-1) text, any byte but NUL; the
// data block holds the arguments in QDataStream's big-endian encoding.
//
// The service travels over the D-Bus session bus: a process that listens on a
// channel stands in the queue of the channel's bus name (registrationName()), and
// every message is one broadcast signal, org.qcop.Channel.Message. Messages reach listeners on the application's
// thread, from its event loop, in the order they arrived; those that arrive before
// the loop first runs are handed out once it does. Without a reachable bus the
// service is absent: nothing is registered, send() drops the message, and only
// sendLocally() still reaches local listeners.
class EZX_PLATFORM_EXPORT QCopChannel : public QObject
{
    Q_OBJECT
public:
    // Listens from now on; the channel counts as registered once this returns (unless
    // its name is too long to register: it then only receives).
    explicit QCopChannel(const QByteArray &channel, QObject *parent = nullptr);
    ~QCopChannel() override;

    // The channel this object listens on, as it was given.
    QByteArray channel() const;

    // Stops listening before the object goes, so that nothing sent to the channel
    // in the meantime is lost: when this is the process's last listener on it, the
    // registration is given up first, and everything that had reached the process
    // for the channel by then is handed out, to this listener too.
    void stopListening();

    // True when at least one process listens on the channel: at once for a channel
    // this process listens on, otherwise asked of the bus (one round trip).
    static bool isRegistered(const QByteArray &channel);
    // Returns once the message is written to the bus; waits for no reply. False,
    // after a warning, when it was not: no bus, one that does not answer or refused
    // it, text with no bus form, or a message too large for the bus.
    static bool send(const QByteArray &channel, const QByteArray &message,
                     const QByteArray &data = QByteArray());
    // Hands the message to this process's own listeners, before returning.
    static void sendLocally(const QByteArray &channel, const QByteArray &message,
                            const QByteArray &data = QByteArray());

    // Returns once the bus has handled everything this process sent.
    // Runs by itself when the application object is destroyed.
    static void flush();

    // The bus name that stands for the channel's registration: org.qcop.Channel.c
    // and the channel, every byte outside A-Z, a-z and 0-9 written as _ and two hex
    // digits; one channel, one name, and always a valid one.
    static QString registrationName(const QByteArray &channel);

    // Called for each message that arrives on the channel, from the event loop, in
    // the order they arrived; emits received(). Override it to take them first.
    virtual void receive(const QByteArray &message, const QByteArray &data);

Q_SIGNALS:
    // A message on the channel: its signature, such as "raise()", and its data
    // block, the arguments in QDataStream's big-endian encoding.
    void received(const QByteArray &message, const QByteArray &data);

private:
    // What the implementation keeps, defined by it alone: a platform holds its own
    // here without changing the class's layout.
    std::unique_ptr<QCopChannelPrivate> d;
};

#endif
