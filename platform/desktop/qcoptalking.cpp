// SPDX-License-Identifier: MIT
// What goes out on the talking connection: QCop messages, and the bus's own
// questions, each waited for.
#include "qcopconnection.h"

#include "ezxerrnokeeper.h"
#include "ezxlogging.h"
#include "qcopwire.h"

#include <cerrno>
#include <cstring>

namespace QCopBus {

using namespace Internal;

std::optional<bool> nameHasOwner(const QByteArray &name)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    Pending pending;
    int owned = 0;
    if (!callBus(c, "NameHasOwner", name, pending) || sd_bus_message_read(pending.reply.get(), "b", &owned) < 0)
        return std::nullopt;
    return owned != 0;
}

std::optional<QList<QByteArray>> listNames()
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    Pending pending;
    if (!callBus(c, "ListNames", QByteArray(), pending)
        || sd_bus_message_enter_container(pending.reply.get(), 'a', "s") < 0)
        return std::nullopt;
    QList<QByteArray> names;
    const char *name = nullptr;
    int r;
    while ((r = sd_bus_message_read(pending.reply.get(), "s", &name)) > 0)
        names.append(QByteArray(name));
    if (r < 0)
        return std::nullopt;
    return names;
}

std::optional<quint32> connectionPid(const QByteArray &name)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    Pending pending;
    uint32_t pid = 0;
    if (!callBus(c, "GetConnectionUnixProcessID", name, pending)
        || sd_bus_message_read(pending.reply.get(), "u", &pid) < 0)
        return std::nullopt;
    return pid;
}

namespace {

// What a message costs on top of its three fields: its header, with room to spare.
constexpr qint64 kHeaderBytes = 512;

// Why the bus cannot carry the message; empty when it can.
QByteArray overTheBusLimit(qint64 dataBytes, qint64 wholeBytes)
{
    if (dataBytes > QCopWire::MaxArrayBytes)
        return "its " + QByteArray::number(dataBytes) + " bytes of data are over the bus's limit of "
               + QByteArray::number(QCopWire::MaxArrayBytes);
    if (wholeBytes > QCopWire::MaxMessageBytes)
        return "its " + QByteArray::number(wholeBytes) + " bytes are over the bus's limit of "
               + QByteArray::number(QCopWire::MaxMessageBytes) + " for a message";
    return QByteArray();
}

// The QCop signal, in m; the negative errno when it cannot be made.
int newSignal(sd_bus *bus, const QByteArray &channel, const QByteArray &message, const QByteArray &data, Message &m)
{
    sd_bus_message *made = nullptr;
    int r = sd_bus_message_new_signal(bus, &made, QCopWire::path, QCopWire::interface, QCopWire::member);
    m.reset(r < 0 ? nullptr : made);
    if (r >= 0)
        r = sd_bus_message_append(made, "ss", channel.constData(), message.constData());
    if (r >= 0)
        r = sd_bus_message_append_array(made, 'y', data.constData(), size_t(data.size()));
    return r;
}

// Sends the QCop signal on the talking connection and writes it out; warns when it
// cannot.
bool sendSignal(Connection &c, const QByteArray &channel, const QByteArray &message, const QByteArray &busChannel,
                const QByteArray &busMessage, const QByteArray &data)
{
    Message m;
    int r = newSignal(c.talking.get(), busChannel, busMessage, data, m);
    if (r >= 0)
        r = sd_bus_send(c.talking.get(), m.get(), nullptr);
    if (r < 0) {
        EzxErrnoKeeper keep;
        sendFailed(c, c.talking.get(), r);
        qCWarning(lcQCop, "cannot send %s to %s (%lld bytes of data): %s", message.constData(), channel.constData(),
                  qlonglong(data.size()), std::strerror(-r));
        return false;
    }
    c.sentSinceFlush = true;
    if (!writeOut(c, c.talking.get())) {
        EzxErrnoKeeper keep;
        qCWarning(lcQCop, "%s to %s dropped with the connection", message.constData(), channel.constData());
        return false;
    }
    return true;
}

} // namespace

bool emitMessage(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    const std::optional<QByteArray> busChannel = QCopWire::toBusString(channel);
    const std::optional<QByteArray> busMessage = QCopWire::toBusString(message);
    if (!busChannel || !busMessage) {
        EzxErrnoKeeper keep;
        qCWarning(lcQCop, "a channel or message signature holding a NUL byte cannot be sent; dropped");
        return false;
    }
    const QByteArray tooLarge =
        overTheBusLimit(data.size(), busChannel->size() + busMessage->size() + data.size() + kHeaderBytes);
    if (!tooLarge.isEmpty()) {
        EzxErrnoKeeper keep;
        qCWarning(lcQCop, "%s to %s not sent: %s", message.constData(), channel.constData(), tooLarge.constData());
        return false;
    }
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    if (!ensureTalking(c)) {
        EzxErrnoKeeper keep;
        qCWarning(lcQCop, "%s to %s dropped: no session bus", message.constData(), channel.constData());
        return false;
    }
    return sendSignal(c, channel, message, *busChannel, *busMessage, data);
}

void flush()
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    if (!c.talking || !c.sentSinceFlush)
        return;
    // The bus answers in order: once the ping returns, everything before it is handled.
    Pending pending;
    if (callAsync(c, c.talking.get(), busCall(c.talking.get(), kPeerInterface, "Ping"), pending) >= 0
        && awaitReply(c, c.talking.get(), pending))
        c.sentSinceFlush = false;
}

} // namespace QCopBus
