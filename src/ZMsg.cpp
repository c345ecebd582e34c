// SPDX-License-Identifier: MIT
#include "ZMsg.h"

#include "qcopchannel.h"
#include "qcopspoolfile.h"
#include "qcopspoolrecord.h"

#include <QBuffer>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>

Q_LOGGING_CATEGORY(lcZMsg, "ezx.spool.send", QtWarningMsg)

namespace {

// What the bus carries in one data block: a spool record holds no more either.
constexpr qint64 kMaxArrayBytes = QCopSpool::maxDataBytes;

} // namespace

struct ZMsgData
{
    QByteArray channel;
    QByteArray message;
    bool local;
    ZMsg::Outcome outcome = ZMsg::NotSent;
};

ZMsg::ZMsg(const QByteArray &channel, const QByteArray &message, bool local)
    : m_buffer(new QBuffer), d(new ZMsgData{channel, message, local})
{
    setDevice(m_buffer);
    m_buffer->open(QIODevice::WriteOnly);
}

ZMsg::~ZMsg()
{
    setDevice(nullptr);
    delete d;
    delete m_buffer;
}

QByteArray ZMsg::channel() const
{
    return d->channel;
}

QByteArray ZMsg::message() const
{
    return d->message;
}

QByteArray ZMsg::data() const
{
    return m_buffer->data();
}

void ZMsg::send()
{
    d->outcome = post();
}

ZMsg::Outcome ZMsg::outcome() const
{
    return d->outcome;
}

ZMsg::Outcome ZMsg::post() const
{
    const QByteArray payload = data();
    if (payload.size() > kMaxArrayBytes) {
        qCWarning(lcZMsg, "%s to %s has %lld bytes of data, more than the bus carries (%lld): dropped",
                  d->message.constData(), d->channel.constData(), qint64(payload.size()), kMaxArrayBytes);
        return Dropped;
    }
    const QByteArray path = QCopSpoolFile::pathFor(d->channel);
    // Only application channels have a spool file; any other goes out at once.
    if (path.isEmpty())
        return deliver(payload);
    const std::optional<QByteArray> record = QCopSpool::encode(d->channel, d->message, payload);
    if (!record)
        return deliverUnspooled(payload, "too long for a spool record");
    QCopSpoolFile file;
    switch (file.openToWrite(path)) {
    case QCopSpoolFile::Opened::Busy:
        qCWarning(lcZMsg, "%s is held by another process: %s to %s dropped", path.constData(), d->message.constData(),
                  d->channel.constData());
        return Dropped;
    case QCopSpoolFile::Opened::Refused:
        qCWarning(lcZMsg, "%s to %s dropped: its spool file is not one to use", d->message.constData(),
                  d->channel.constData());
        return Dropped;
    case QCopSpoolFile::Opened::Missing:
        return deliverUnspooled(payload, "no spool file can be made");
    case QCopSpoolFile::Opened::Locked:
        break;
    }
    // The lock stays held from this question until the message is written or sent, and
    // no longer: a receiver that starts meanwhile either finds the record or is found
    // listening.
    if (!QCopChannel::isRegistered(d->channel))
        return spool(file, *record, path);
    const Outcome sent = deliver(payload);
    // What the file still holds waits for the running receiver, which watches it. An
    // empty file stays: taken away, it would send the senders queued for its lock
    // after a file of their own.
    if (sent == Sent && file.isStale())
        file.emptyStale();
    return sent;
}

ZMsg::Outcome ZMsg::spool(QCopSpoolFile &file, const QByteArray &record, const QByteArray &path) const
{
    if (file.isStale())
        file.emptyStale();
    if (file.append(record)) {
        qCDebug(lcZMsg, "%s to %s spooled in %s", d->message.constData(), d->channel.constData(), path.constData());
        return Spooled;
    }
    const int error = errno;
    qCWarning(lcZMsg, "cannot write %s: %s; %s to %s dropped", path.constData(), std::strerror(error),
              d->message.constData(), d->channel.constData());
    errno = error;
    return Dropped;
}

// Without a spool file the message can only go to a receiver that is running.
ZMsg::Outcome ZMsg::deliverUnspooled(const QByteArray &data, const char *why) const
{
    if (QCopChannel::isRegistered(d->channel))
        return deliver(data);
    qCWarning(lcZMsg, "%s to %s dropped: nobody listens, and %s", d->message.constData(), d->channel.constData(), why);
    return Dropped;
}

ZMsg::Outcome ZMsg::deliver(const QByteArray &data) const
{
    if (d->local) {
        QCopChannel::sendLocally(d->channel, d->message, data);
        return Sent;
    }
    return QCopChannel::send(d->channel, d->message, data) ? Sent : Dropped;
}
