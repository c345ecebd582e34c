#include "ZMsg.h"

#include "qcopchannel.h"
#include "qcopspoolfile.h"
#include "qcopspoolrecord.h"

#include <QBuffer>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>

Q_LOGGING_CATEGORY(lcZMsg, "ezx.spool.send", QtWarningMsg)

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
    const QByteArray path = QCopSpoolFile::pathFor(d->channel);
    // Only application channels have a spool file; any other goes out at once.
    if (path.isEmpty())
        return deliver(payload);
    const std::optional<QByteArray> record = QCopSpool::encode(d->channel, d->message, payload);
    if (!record) {
        qCDebug(lcZMsg, "%s to %s is too large for a spool record: sent directly", d->message.constData(),
                d->channel.constData());
        return deliver(payload);
    }
    QCopSpoolFile file;
    switch (file.openToWrite(path)) {
    case QCopSpoolFile::Opened::Busy:
        qCDebug(lcZMsg, "%s is held by another process: %s dropped", path.constData(), d->message.constData());
        return Dropped;
    case QCopSpoolFile::Opened::Unusable:
        return deliver(payload);
    case QCopSpoolFile::Opened::Locked:
        break;
    }
    if (file.isStale())
        file.empty();
    // The lock stays held from this question until the message is written or sent: a
    // receiver that starts meanwhile either finds the record or is found listening.
    if (!QCopChannel::isRegistered(d->channel)) {
        if (file.append(*record)) {
            qCDebug(lcZMsg, "%s to %s spooled in %s", d->message.constData(), d->channel.constData(), path.constData());
            return Spooled;
        }
        qCWarning(lcZMsg, "cannot write %s: %s; %s dropped", path.constData(), std::strerror(errno),
                  d->message.constData());
        return Dropped;
    }
    // On the bus before the file goes: removed, it no longer holds off a receiver
    // that stops listening, which would lock the next file at the path at once.
    const Outcome sent = deliver(payload);
    QCopChannel::flush();
    file.remove();
    return sent;
}

ZMsg::Outcome ZMsg::deliver(const QByteArray &data) const
{
    if (d->local)
        QCopChannel::sendLocally(d->channel, d->message, data);
    else
        QCopChannel::send(d->channel, d->message, data);
    return Sent;
}
