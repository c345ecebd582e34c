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
#include <QWaitCondition>
#include <QtDebug>

#include <atomic>
#include <cstring>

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

bool nameFits(qsizetype length)
{
    return length <= kMaxBusNameLength;
}

// Which channels have a listener anywhere on the bus, kept from the bus's own
// NameOwnerChanged notices so that isRegistered() costs no round trip. It is built
// and kept on a thread and a connection of its own: notices are applied as soon as
// they arrive, never waiting for the application's event loop (the default
// connection holds its incoming messages back until that loop first runs).
class NameMirror : public QObject
{
    Q_OBJECT
public:
    // Starts building the mirror, once, and returns at once.
    static void prepare();
    // The mirror once built; null when there is no bus or it would not tell.
    static NameMirror *instance();

    bool contains(const QByteArray &name) const
    {
        QMutexLocker lock(&m_mutex);
        return m_names.contains(name);
    }

    // The bus went away: nothing it said can be trusted to stay true.
    bool isConnected() const { return m_connection.isConnected(); }

    // Returns once every notice the bus sent before this call is applied. The bus
    // announces a change of owner before it answers the call that made it, so after
    // a ReleaseName this process's own change is in.
    void sync();

private slots:
    void build();
    void onNameOwnerChanged(const QString &name, const QString &, const QString &newOwner,
                            const QDBusMessage &notice);
    void noop() {}

private:
    enum State { Building, Ready, Failed };

    NameMirror() = default;
    static NameMirror *start();
    static void shutdown();
    bool watch(bool on);
    void finish(State state);

    QDBusConnection m_connection{QString()};
    QThread m_thread;
    mutable QMutex m_mutex;
    QWaitCondition m_built;
    State m_state = Building;
    QSet<QByteArray> m_names;
};

std::atomic<NameMirror *> g_mirror{nullptr};

NameMirror *NameMirror::start()
{
    if (!QCoreApplication::instance())
        return nullptr;
    auto *mirror = new NameMirror;
    mirror->m_thread.setObjectName(QStringLiteral("qcop-names"));
    mirror->moveToThread(&mirror->m_thread);
    mirror->m_thread.start();
    QMetaObject::invokeMethod(mirror, &NameMirror::build, Qt::QueuedConnection);
    g_mirror.store(mirror);
    qAddPostRoutine(&NameMirror::shutdown);
    return mirror;
}

void NameMirror::prepare()
{
    static NameMirror *const started = start();
    Q_UNUSED(started);
}

NameMirror *NameMirror::instance()
{
    prepare();
    NameMirror *mirror = g_mirror.load();
    if (!mirror)
        return nullptr;
    QMutexLocker lock(&mirror->m_mutex);
    while (mirror->m_state == Building) {
        if (!mirror->m_built.wait(&mirror->m_mutex, QDeadlineTimer(kBusCallTimeoutMs)))
            return nullptr;
    }
    return mirror->m_state == Ready ? mirror : nullptr;
}

void NameMirror::build()
{
    m_connection = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("qcop-name-mirror"));
    // Notices first, then the snapshot: notices older than it are applied after it
    // only when a name changed twice meanwhile, and the newer one has the last word.
    if (!m_connection.isConnected() || !watch(true))
        return finish(Failed);
    const QDBusMessage reply =
        m_connection.call(busCall("org.freedesktop.DBus", "ListNames"), QDBus::Block, kBusCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return finish(Failed);
    QMutexLocker lock(&m_mutex);
    for (const QString &name : reply.arguments().constFirst().toStringList()) {
        if (name.startsWith(QLatin1String(kNamePrefix)))
            m_names.insert(name.toLatin1());
    }
    lock.unlock();
    finish(Ready);
}

void NameMirror::finish(State state)
{
    QMutexLocker lock(&m_mutex);
    m_state = state;
    m_built.wakeAll();
}

void NameMirror::shutdown()
{
    NameMirror *mirror = g_mirror.exchange(nullptr);
    if (!mirror)
        return;
    QMetaObject::invokeMethod(mirror, [mirror] { mirror->watch(false); }, Qt::BlockingQueuedConnection);
    mirror->m_thread.quit();
    mirror->m_thread.wait();
    QDBusConnection::disconnectFromBus(mirror->m_connection.name());
    delete mirror;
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
        m_names.remove(name.toLatin1());
    else
        m_names.insert(name.toLatin1());
}

void syncMirror()
{
    if (NameMirror *mirror = g_mirror.load() ? NameMirror::instance() : nullptr)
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

    // This process stands in the queue of the channel's name: it is registered.
    bool holdsName() const { return m_named; }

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
    if (!nameFits(m_name.size())) {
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
    NameMirror::prepare();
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
    const QByteArray name = busName(channel);
    if (!nameFits(name.size()))
        return false;
    if (const ChannelHook *hook = registry->hooks.value(channel); hook && hook->holdsName())
        return bus().isConnected();
    // A name the mirror lacks is absent either way; one it holds counts only while
    // the bus is still there to back it.
    if (NameMirror *mirror = NameMirror::instance())
        return mirror->contains(name) && mirror->isConnected();
    if (!bus().isConnected())
        return false;
    QDBusMessage question = busCall("org.freedesktop.DBus", "NameHasOwner");
    question << QString::fromLatin1(name);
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
    return QString::fromLatin1(busName(channel));
}

QByteArray QCopChannel::busName(const QByteArray &channel)
{
    // Written byte by byte into room for the worst case: it is asked once per process
    // of a scan and once per spooled message.
    static const char hex[] = "0123456789abcdef";
    const qsizetype prefix = qsizetype(sizeof kNamePrefix - 1);
    QByteArray name(prefix + channel.size() * 3, Qt::Uninitialized);
    char *out = name.data();
    std::memcpy(out, kNamePrefix, size_t(prefix));
    out += prefix;
    for (const char c : channel) {
        const uchar byte = uchar(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')) {
            *out++ = c;
        } else {
            *out++ = '_';
            *out++ = hex[byte >> 4];
            *out++ = hex[byte & 0xf];
        }
    }
    name.truncate(out - name.constData());
    return name;
}

void QCopChannel::receive(const QByteArray &message, const QByteArray &data)
{
    emit received(message, data);
}

#include "qcopchannel.moc"
