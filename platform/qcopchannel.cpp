#include "qcopchannel.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QThread>
#include <QtDebug>

#include <atomic>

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

// Which channels have a listener anywhere on the bus, kept from the bus's own
// NameOwnerChanged notices so that isRegistered() costs no round trip. The notices
// are applied on a thread of the mirror's own, as soon as the bus library hands
// them over, and never wait for the application's event loop.
class NameMirror : public QObject
{
    Q_OBJECT
public:
    // Null when there is no bus, or the bus would not tell.
    static NameMirror *instance();

    bool contains(const QString &name) const
    {
        QMutexLocker lock(&m_mutex);
        return m_names.contains(name);
    }

    // Returns once every notice the bus sent before this call is applied. The bus
    // announces a change of owner before it answers the call that made it, so after
    // a RequestName or ReleaseName this process's own change is in.
    void sync();

private slots:
    void onNameOwnerChanged(const QString &name, const QString &, const QString &newOwner,
                            const QDBusMessage &notice);
    void applySnapshot(const QStringList &names);
    void noop() {}

private:
    NameMirror() = default;
    static NameMirror *create();
    static void shutdown();
    void release();
    bool watch(bool on);

    // A connection of its own: the default one holds back its incoming messages
    // until the application's event loop first runs.
    QDBusConnection m_connection{QString()};
    QThread m_thread;
    mutable QMutex m_mutex;
    QSet<QString> m_names;
};

std::atomic<NameMirror *> g_mirror{nullptr};

NameMirror *NameMirror::instance()
{
    static NameMirror *const created = create();
    Q_UNUSED(created);
    return g_mirror.load();
}

NameMirror *NameMirror::create()
{
    if (!QCoreApplication::instance() || !bus().isConnected())
        return nullptr;
    auto *mirror = new NameMirror;
    mirror->m_connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                         QStringLiteral("qcop-name-mirror"));
    mirror->m_thread.setObjectName(QStringLiteral("qcop-names"));
    mirror->m_thread.start();
    mirror->moveToThread(&mirror->m_thread);
    // Notices first, then the snapshot: a notice older than the snapshot is applied
    // before it, so the snapshot has the last word on the state it saw.
    const QDBusMessage reply = mirror->m_connection.isConnected() && mirror->watch(true)
        ? mirror->m_connection.call(busCall("org.freedesktop.DBus", "ListNames"), QDBus::Block, kBusCallTimeoutMs)
        : QDBusMessage();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        mirror->release();
        return nullptr;
    }
    QMetaObject::invokeMethod(mirror, "applySnapshot", Qt::BlockingQueuedConnection,
                              Q_ARG(QStringList, reply.arguments().constFirst().toStringList()));
    g_mirror.store(mirror);
    qAddPostRoutine(&NameMirror::shutdown);
    return mirror;
}

void NameMirror::shutdown()
{
    if (NameMirror *mirror = g_mirror.exchange(nullptr))
        mirror->release();
}

void NameMirror::release()
{
    watch(false);
    m_thread.quit();
    m_thread.wait();
    QDBusConnection::disconnectFromBus(m_connection.name());
    delete this;
}

void NameMirror::sync()
{
    m_connection.call(busCall("org.freedesktop.DBus.Peer", "Ping"), QDBus::Block, kBusCallTimeoutMs);
    QMetaObject::invokeMethod(this, &NameMirror::noop, Qt::BlockingQueuedConnection);
}

bool NameMirror::watch(bool on)
{
    // Any sender: naming the bus would cost a lookup of its owner; the slot checks it.
    const QString path = QStringLiteral("/org/freedesktop/DBus");
    const QString interface = QStringLiteral("org.freedesktop.DBus");
    const QString member = QStringLiteral("NameOwnerChanged");
    const char *slot = SLOT(onNameOwnerChanged(QString, QString, QString, QDBusMessage));
    return on ? m_connection.connect(QString(), path, interface, member, this, slot)
              : m_connection.disconnect(QString(), path, interface, member, this, slot);
}

void NameMirror::onNameOwnerChanged(const QString &name, const QString &, const QString &newOwner,
                                    const QDBusMessage &notice)
{
    // Only the bus itself speaks for who owns a name.
    if (notice.service() != QLatin1String("org.freedesktop.DBus") || !name.startsWith(QLatin1String(kNamePrefix)))
        return;
    QMutexLocker lock(&m_mutex);
    if (newOwner.isEmpty())
        m_names.remove(name);
    else
        m_names.insert(name);
}

void NameMirror::applySnapshot(const QStringList &names)
{
    QMutexLocker lock(&m_mutex);
    m_names.clear();
    for (const QString &name : names) {
        if (name.startsWith(QLatin1String(kNamePrefix)))
            m_names.insert(name);
    }
}

void syncMirror()
{
    if (NameMirror *mirror = g_mirror.load())
        mirror->sync();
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
    syncMirror();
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
        syncMirror();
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
    if (NameMirror *mirror = NameMirror::instance())
        return mirror->contains(name);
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
