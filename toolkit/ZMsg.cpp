// SPDX-License-Identifier: MIT
#include "ZMsg.h"

#include "appchannel.h"
#include "ezxerrnokeeper.h"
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
    QString reason;

    // Every message dropped is told here, once: in a warning, and to the caller.
    ZMsg::Outcome drop(const QByteArray &why, bool warn = true)
    {
        const EzxErrnoKeeper keep;
        if (warn)
            qCWarning(lcZMsg, "%s to %s dropped: %s", message.constData(), channel.constData(), why.constData());
        else
            qCDebug(lcZMsg, "%s to %s dropped: %s", message.constData(), channel.constData(), why.constData());
        reason = QString::fromLocal8Bit(why);
        return ZMsg::Dropped;
    }
};

ZMsg::ZMsg(const QByteArray &channel, const QByteArray &message, bool local)
    : m_buffer(new QBuffer), d(new ZMsgData{channel, message, local, ZMsg::NotSent, QString()})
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
    d->reason.clear();
    d->outcome = post();
}

ZMsg::Outcome ZMsg::outcome() const
{
    return d->outcome;
}

QString ZMsg::reason() const
{
    return d->reason;
}

ZMsg::Outcome ZMsg::post() const
{
    const QByteArray payload = data();
    if (payload.size() > kMaxArrayBytes)
        return d->drop("its " + QByteArray::number(payload.size()) + " bytes of data are more than the bus carries ("
                       + QByteArray::number(kMaxArrayBytes) + ')');
    const QByteArray path = QCopSpoolFile::pathFor(d->channel);
    // Only application channels have a spool file; any other goes out at once.
    if (path.isEmpty())
        return deliver(payload);
    const std::optional<QByteArray> record = QCopSpool::encode(d->channel, d->message, payload);
    if (!record)
        return deliverUnspooled(payload, "it is too long for a spool record");
    QCopSpoolFile file;
    QCopSpoolFile::Refusal refusal;
    switch (file.openToWrite(path, &refusal)) {
    case QCopSpoolFile::Opened::Busy:
        return d->drop(path + " is held by another process for over 20 ms");
    case QCopSpoolFile::Opened::Refused:
        return d->drop(refusal.text(path));
    case QCopSpoolFile::Opened::Missing:
        return deliverUnspooled(payload, refusal.text(path).constData());
    case QCopSpoolFile::Opened::Locked:
        break;
    }
    // The lock stays held from this question until the record is written, or the
    // message sent and routed by the bus, and no longer: a receiver that starts
    // meanwhile either finds the record or is found listening, and one that stops
    // gives its name up only once the bus has passed the message on to it.
    if (!QCopChannel::isRegistered(d->channel))
        return spool(file, *record, path);
    const Outcome sent = deliver(payload);
    if (sent == Sent && !d->local)
        QCopChannel::flush();
    return sent;
}

ZMsg::Outcome ZMsg::spool(QCopSpoolFile &file, const QByteArray &record, const QByteArray &path) const
{
    if (!file.append(record))
        return d->drop("cannot write " + path + ": " + std::strerror(errno));
    if (AppChannel::isPidName(AppChannel::nameOf(d->channel))) {
        // Its file may be left by an earlier process with the same id: nobody reads it.
        const QByteArray why = d->channel + " is a process's own channel, and nothing replays what is spooled for it";
        qCWarning(lcZMsg, "%s spooled in %s, but %s", d->message.constData(), path.constData(), why.constData());
        d->reason = QString::fromLocal8Bit(why);
    } else {
        qCDebug(lcZMsg, "%s to %s spooled in %s", d->message.constData(), d->channel.constData(), path.constData());
    }
    return Spooled;
}

// Without a spool file the message can only go to a receiver that is running.
ZMsg::Outcome ZMsg::deliverUnspooled(const QByteArray &data, const char *why) const
{
    if (QCopChannel::isRegistered(d->channel))
        return deliver(data);
    return d->drop(QByteArray("nobody listens, and ") + why);
}

ZMsg::Outcome ZMsg::deliver(const QByteArray &data) const
{
    if (d->local) {
        QCopChannel::sendLocally(d->channel, d->message, data);
        return Sent;
    }
    if (QCopChannel::send(d->channel, d->message, data))
        return Sent;
    // The transport has said why in a warning of its own.
    return d->drop("the bus did not take it", false);
}
