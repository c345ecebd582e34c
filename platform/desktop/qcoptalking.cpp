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

// Whether the bus can carry the message; says why not.
bool fitsTheBus(const QByteArray &channel, const QByteArray &message, qint64 dataBytes, qint64 wholeBytes)
{
    EzxErrnoKeeper keep;
    if (dataBytes > QCopWire::MaxArrayBytes) {
        qCWarning(lcQCop, "%s to %s not sent: its %lld bytes of data are over the bus's limit of %lld", message.constData(),
                  channel.constData(), dataBytes, QCopWire::MaxArrayBytes);
        return false;
    }
    if (wholeBytes > QCopWire::MaxMessageBytes) {
        qCWarning(lcQCop, "%s to %s not sent: its %lld bytes are over the bus's limit of %lld for a message",
                  message.constData(), channel.constData(), wholeBytes, QCopWire::MaxMessageBytes);
        return false;
    }
    return true;
}

Message signal(sd_bus *bus, const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    sd_bus_message *m = nullptr;
    if (sd_bus_message_new_signal(bus, &m, QCopWire::path, QCopWire::interface, QCopWire::member) < 0)
        return nullptr;
    Message owned(m);
    if (sd_bus_message_append(m, "ss", channel.constData(), message.constData()) < 0
        || sd_bus_message_append_array(m, 'y', data.constData(), size_t(data.size())) < 0)
        return nullptr;
    return owned;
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
    if (!fitsTheBus(channel, message, data.size(), busChannel->size() + busMessage->size() + data.size() + kHeaderBytes))
        return false;
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    if (!ensureTalking(c)) {
        EzxErrnoKeeper keep;
        qCWarning(lcQCop, "%s to %s dropped: no session bus", message.constData(), channel.constData());
        return false;
    }
    const Message m = signal(c.talking.get(), *busChannel, *busMessage, data);
    const int r = m ? sd_bus_send(c.talking.get(), m.get(), nullptr) : -ENOMEM;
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

void flush()
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    if (!c.talking || !c.sentSinceFlush)
        return;
    // The bus answers in order: once the ping returns, everything before it is handled.
    Pending pending;
    if (callAsync(c, c.talking.get(), busCall(c.talking.get(), kPeerInterface, "Ping"), pending)
        && awaitReply(c, c.talking.get(), pending))
        c.sentSinceFlush = false;
}

} // namespace QCopBus
