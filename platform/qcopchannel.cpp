#include "qcopchannel.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QtDebug>

namespace {

const char kPath[] = "/org/qcop/Channel";
const char kInterface[] = "org.qcop.Channel";
const char kMember[] = "Message";
const char kNamePrefix[] = "org.qcop.Channel.c";
const int kMaxBusNameLength = 255;
const int kBusCallTimeoutMs = 5000;

QDBusConnection bus()
{
    return QDBusConnection::sessionBus();
}

QDBusMessage busCall(const char *interface, const char *method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                          QStringLiteral("/org/freedesktop/DBus"),
                                          QString::fromLatin1(interface),
                                          QString::fromLatin1(method));
}

bool nameFits(const QString &name)
{
    return name.size() <= kMaxBusNameLength;
}

// What one process holds on the bus for a channel it listens on: the match rule
// for the channel's messages and a place in the queue of its bus name.
class ChannelHook : public QObject
{
    Q_OBJECT
public:
    explicit ChannelHook(const QByteArray &channel);
    ~ChannelHook() override;

private slots:
    void onMessage(const QDBusMessage &message);

private:
    bool matchArgs(bool connect);

    QByteArray m_channel;
    QString m_name;
    bool m_matched = false;
    bool m_named = false;
};

struct Registry
{
    QHash<QByteArray, QList<QCopChannel *>> listeners;
    QHash<QByteArray, ChannelHook *> hooks;
    bool flushPending = false;
};
Q_GLOBAL_STATIC(Registry, registry)

void deliverLocally(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    // A listener may delete itself or others while handling a message.
    QList<QPointer<QCopChannel>> targets;
    for (QCopChannel *listener : registry->listeners.value(channel))
        targets.append(listener);
    for (const QPointer<QCopChannel> &listener : targets) {
        if (listener)
            listener->receive(message, data);
    }
}

ChannelHook::ChannelHook(const QByteArray &channel)
    : m_channel(channel), m_name(QCopChannel::registrationName(channel))
{
    if (!nameFits(m_name)) {
        qWarning("QCopChannel: channel name too long to register: %s", channel.constData());
        return;
    }
    if (!bus().isConnected())
        return;
    // The match rule goes first, so that once the name is seen, messages arrive.
    m_matched = matchArgs(true);
    QDBusMessage request = busCall("org.freedesktop.DBus", "RequestName");
    request << m_name << 0u;
    const QDBusMessage reply = bus().call(request, QDBus::Block, kBusCallTimeoutMs);
    m_named = reply.type() == QDBusMessage::ReplyMessage;
    if (!m_named)
        qWarning("QCopChannel: cannot register %s: %s", channel.constData(),
                 qPrintable(reply.errorMessage()));
}

ChannelHook::~ChannelHook()
{
    if (m_named && bus().isConnected()) {
        QDBusMessage release = busCall("org.freedesktop.DBus", "ReleaseName");
        release << m_name;
        bus().call(release, QDBus::Block, kBusCallTimeoutMs);
    }
    if (m_matched)
        matchArgs(false);
}

bool ChannelHook::matchArgs(bool connect)
{
    const QStringList arg0{QString::fromLatin1(m_channel)};
    const QString path = QString::fromLatin1(kPath);
    const QString interface = QString::fromLatin1(kInterface);
    const QString member = QString::fromLatin1(kMember);
    const char *slot = SLOT(onMessage(QDBusMessage));
    QDBusConnection connection = bus();
    return connect ? connection.connect(QString(), path, interface, member, arg0, QString(), this, slot)
                   : connection.disconnect(QString(), path, interface, member, arg0, QString(), this, slot);
}

void ChannelHook::onMessage(const QDBusMessage &message)
{
    // Every hook sees only its own channel, whatever the library does with arg0.
    const QList<QVariant> args = message.arguments();
    if (message.signature() != QLatin1String("ssay") || args.size() != 3)
        return;
    if (args.at(0).toString() != QString::fromLatin1(m_channel))
        return;
    deliverLocally(m_channel, args.at(1).toString().toLatin1(), args.at(2).toByteArray());
}

void flushOnExit()
{
    if (registry.exists() && registry->flushPending)
        QCopChannel::flush();
}

} // namespace

QCopChannel::QCopChannel(const QByteArray &channel, QObject *parent)
    : QObject(parent), m_channel(channel)
{
    QList<QCopChannel *> &listeners = registry->listeners[m_channel];
    listeners.append(this);
    if (listeners.size() == 1)
        registry->hooks.insert(m_channel, new ChannelHook(m_channel));
}

QCopChannel::~QCopChannel()
{
    if (!registry.exists())
        return;
    QList<QCopChannel *> &listeners = registry->listeners[m_channel];
    listeners.removeOne(this);
    if (!listeners.isEmpty())
        return;
    registry->listeners.remove(m_channel);
    delete registry->hooks.take(m_channel);
}

bool QCopChannel::isRegistered(const QByteArray &channel)
{
    const QString name = registrationName(channel);
    if (!nameFits(name) || !bus().isConnected())
        return false;
    QDBusMessage question = busCall("org.freedesktop.DBus", "NameHasOwner");
    question << name;
    const QDBusMessage reply = bus().call(question, QDBus::Block, kBusCallTimeoutMs);
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
           && reply.arguments().constFirst().toBool();
}

void QCopChannel::send(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    QDBusConnection connection = bus();
    if (!connection.isConnected())
        return;
    QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(kPath),
                                                     QString::fromLatin1(kInterface),
                                                     QString::fromLatin1(kMember));
    // A null array would marshal the same, but keep the wire form explicit.
    signal << QString::fromLatin1(channel) << QString::fromLatin1(message)
           << (data.isNull() ? QByteArray("") : data);
    if (!connection.send(signal))
        return;
    if (!registry->flushPending) {
        registry->flushPending = true;
        static const bool hooked = (qAddPostRoutine(flushOnExit), true);
        Q_UNUSED(hooked);
    }
}

void QCopChannel::sendLocally(const QByteArray &channel, const QByteArray &message,
                              const QByteArray &data)
{
    deliverLocally(channel, message, data);
}

void QCopChannel::flush()
{
    registry->flushPending = false;
    if (!bus().isConnected())
        return;
    // The bus answers in order: once the ping returns, everything before it is out.
    bus().call(busCall("org.freedesktop.DBus.Peer", "Ping"), QDBus::Block, kBusCallTimeoutMs);
}

QString QCopChannel::registrationName(const QByteArray &channel)
{
    static const char hex[] = "0123456789abcdef";
    QString name = QString::fromLatin1(kNamePrefix);
    name.reserve(name.size() + channel.size() * 3);
    for (const char c : channel) {
        const uchar byte = uchar(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
            name.append(QLatin1Char(c));
        } else {
            name.append(QLatin1Char('_'));
            name.append(QLatin1Char(hex[byte >> 4]));
            name.append(QLatin1Char(hex[byte & 0xf]));
        }
    }
    return name;
}

void QCopChannel::receive(const QByteArray &message, const QByteArray &data)
{
    emit received(message, data);
}

#include "qcopchannel.moc"
