#include "qcopbus.h"

#include "ezxlogging.h"
#include "qcopwire.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <cstring>
#include <deque>
#include <functional>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

namespace QCopBus {

namespace {

// How long the bus may leave a call without any sign of life before it counts as
// absent. Any message it sends meanwhile counts as one: a bus busy passing a flood
// on to this process is not a hung bus.
constexpr uint64_t kSilenceUsec = 1000 * 1000;

// What may wait, read but not yet handed out. The event loop stops reading at the
// soft bound until the queue has drained, so that the rest waits at the bus; only a
// call that must read its way through a backlog to its answer can pass it, and it
// drops what passes the hard bound.
constexpr qint64 kSoftQueueBytes = 1 << 20;
constexpr size_t kSoftQueueCount = 1024;
constexpr qint64 kHardQueueBytes = qint64(64) << 20;
constexpr size_t kHardQueueCount = 65536;

const char kBusService[] = "org.freedesktop.DBus";
const char kBusPath[] = "/org/freedesktop/DBus";
const char kBusInterface[] = "org.freedesktop.DBus";

uint64_t monotonicUsec()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

struct Incoming
{
    QByteArray channel;
    QByteArray message;
    QByteArray data;
};

// Lives on the application's thread: reads when the socket has something, and
// hands out what was read from a posted call, never from inside the notifier, so
// that a handler's own nested event loop goes on receiving.
class LoopSide : public QObject
{
    Q_OBJECT
public:
    explicit LoopSide(int fd);
    void setReading(bool on) { m_notifier.setEnabled(on); }

public slots:
    void readable();
    void deliver() { deliverPending(); }

private:
    QSocketNotifier m_notifier;
};

struct Connection
{
    QMutex mutex;
    sd_bus *bus = nullptr;
    bool absent = false;
    bool sentSinceFlush = false;
    QHash<QByteArray, int> watched;
    std::deque<Incoming> queue;
    qint64 queuedBytes = 0;
    qint64 droppedCount = 0;
    qint64 droppedBytes = 0;
    bool deliveryPosted = false;
    bool readingPaused = false;
    QPointer<LoopSide> loop;
    Deliver deliver = nullptr;
};

Connection &connection()
{
    static Connection c;
    return c;
}

// --- giving up ---------------------------------------------------------------

void giveUp(Connection &c)
{
    c.absent = true;
    if (c.loop) {
        if (QThread::currentThread() == c.loop->thread())
            c.loop->setReading(false);
        else
            QMetaObject::invokeMethod(c.loop, [loop = c.loop] { loop->setReading(false); }, Qt::QueuedConnection);
    }
    // Closed, not flushed: a bus that does not read would only keep us waiting.
    sd_bus_close(c.bus);
    c.bus = sd_bus_unref(c.bus);
}

bool lost(Connection &c, int error)
{
    qCWarning(lcQCop, "the session bus went away (%s); carrying on without it", std::strerror(-error));
    giveUp(c);
    return false;
}

bool hung(Connection &c)
{
    qCWarning(lcQCop, "the session bus leaves calls unanswered; carrying on without it");
    giveUp(c);
    return false;
}

// --- incoming ------------------------------------------------------------------

bool overSoftBound(const Connection &c)
{
    return c.queuedBytes >= kSoftQueueBytes || c.queue.size() >= kSoftQueueCount;
}

void enqueue(Connection &c, Incoming incoming)
{
    const qint64 size = incoming.channel.size() + incoming.message.size() + incoming.data.size();
    if (c.queuedBytes + size > kHardQueueBytes || c.queue.size() >= kHardQueueCount) {
        ++c.droppedCount;
        c.droppedBytes += size;
        return;
    }
    c.queuedBytes += size;
    c.queue.push_back(std::move(incoming));
    if (!c.deliveryPosted && c.loop) {
        c.deliveryPosted = true;
        QMetaObject::invokeMethod(c.loop, &LoopSide::deliver, Qt::QueuedConnection);
    }
}

// Every message the connection reads passes here first, with the mutex held.
int onIncoming(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto &c = *static_cast<Connection *>(userdata);
    if (!sd_bus_message_is_signal(m, QCopWire::interface, QCopWire::member)
        || std::strcmp(sd_bus_message_get_path(m) ?: "", QCopWire::path) != 0
        || !sd_bus_message_has_signature(m, QCopWire::signature))
        return 0;
    const char *channel = nullptr;
    const char *message = nullptr;
    if (sd_bus_message_read(m, "ss", &channel, &message) < 0)
        return 1;
    std::optional<QByteArray> name = QCopWire::fromBusString(channel);
    // Unwatched channels come only through the rule for overlong ones: drop them
    // before their data is copied.
    if (!name || !c.watched.contains(*name))
        return 1;
    std::optional<QByteArray> signature = QCopWire::fromBusString(message);
    const void *bytes = nullptr;
    size_t size = 0;
    if (!signature || sd_bus_message_read_array(m, 'y', &bytes, &size) < 0)
        return 1;
    enqueue(c, {*name, *signature, QByteArray(bytes ? static_cast<const char *>(bytes) : "", qsizetype(size))});
    return 1;
}

void reportDrops(Connection &c)
{
    if (c.droppedCount == 0)
        return;
    qCWarning(lcQCop, "dropped %lld incoming messages (%lld bytes) that arrived faster than they could be handed out",
              c.droppedCount, c.droppedBytes);
    c.droppedCount = 0;
    c.droppedBytes = 0;
}

// --- connecting ----------------------------------------------------------------

void attachToLoop(Connection &c)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (c.loop || !c.bus || !app || QThread::currentThread() != app->thread())
        return;
    c.loop = new LoopSide(sd_bus_get_fd(c.bus));
    c.loop->setParent(app);
    // Messages read before the loop existed.
    if (!c.queue.empty() && !c.deliveryPosted) {
        c.deliveryPosted = true;
        QMetaObject::invokeMethod(c.loop, &LoopSide::deliver, Qt::QueuedConnection);
    }
    static const bool hooked = (qAddPostRoutine(&flush), true);
    Q_UNUSED(hooked);
}

bool ensureConnected(Connection &c)
{
    if (!c.bus && !c.absent) {
        // DBUS_SESSION_BUS_ADDRESS, else the user's standard socket. Connecting does
        // not wait for the bus: the first call does, within the silence deadline.
        const int r = sd_bus_open_user(&c.bus);
        if (r < 0) {
            qCDebug(lcQCop, "no session bus: %s", std::strerror(-r));
            c.bus = nullptr;
            c.absent = true;
        } else if (sd_bus_add_filter(c.bus, nullptr, &onIncoming, &c) < 0) {
            giveUp(c);
        }
    }
    attachToLoop(c);
    return c.bus != nullptr;
}

// --- driving the connection ----------------------------------------------------

// Processes the connection until done() holds; false once the bus counts as absent.
bool driveUntil(Connection &c, const std::function<bool()> &done)
{
    uint64_t deadline = monotonicUsec() + kSilenceUsec;
    while (!done()) {
        int r = sd_bus_process(c.bus, nullptr);
        if (r < 0)
            return lost(c, r);
        if (r > 0) {
            deadline = monotonicUsec() + kSilenceUsec;
            continue;
        }
        const uint64_t now = monotonicUsec();
        if (now >= deadline)
            return hung(c);
        r = sd_bus_wait(c.bus, deadline - now);
        // A signal handler ran (QProcess's, for one): nothing happened to the bus.
        if (r < 0 && r != -EINTR)
            return lost(c, r);
    }
    return true;
}

bool writeOut(Connection &c)
{
    return driveUntil(c, [&c] {
        uint64_t queued = 0;
        return sd_bus_get_n_queued_write(c.bus, &queued) < 0 || queued == 0;
    });
}

struct Pending
{
    sd_bus_slot *slot = nullptr;
    sd_bus_message *reply = nullptr;

    Pending() = default;
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
    ~Pending()
    {
        sd_bus_slot_unref(slot);
        sd_bus_message_unref(reply);
    }
    bool answered() const { return reply != nullptr; }
    bool failed() const { return !reply || sd_bus_message_is_method_error(reply, nullptr); }
    QByteArray error() const
    {
        const sd_bus_error *e = reply ? sd_bus_message_get_error(reply) : nullptr;
        return e && e->message ? QByteArray(e->message) : QByteArray("no answer");
    }
};

int onReply(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    static_cast<Pending *>(userdata)->reply = sd_bus_message_ref(m);
    return 1;
}

sd_bus_message *busCall(Connection &c, const char *interface, const char *member)
{
    sd_bus_message *m = nullptr;
    return sd_bus_message_new_method_call(c.bus, &m, kBusService, kBusPath, interface, member) < 0 ? nullptr : m;
}

// A call of the bus's own interface with one string argument, and for RequestName
// the flags 0: no replacing, queueing allowed.
sd_bus_message *busCallWith(Connection &c, const char *member, const QByteArray &arg, bool withFlags = false)
{
    sd_bus_message *m = busCall(c, kBusInterface, member);
    const int r = !m ? -ENOMEM
                     : withFlags ? sd_bus_message_append(m, "su", arg.constData(), 0u)
                                 : sd_bus_message_append(m, "s", arg.constData());
    return r < 0 ? sd_bus_message_unref(m) : m;
}

bool start(Connection &c, sd_bus_message *request, Pending &pending)
{
    const int r = request ? sd_bus_call_async(c.bus, &pending.slot, request, &onReply, &pending, 0) : -ENOMEM;
    sd_bus_message_unref(request);
    return r >= 0;
}

// One call of the bus's own interface with a string argument (or none), waited for.
bool callBus(Connection &c, const char *member, const QByteArray &arg, Pending &pending)
{
    if (!ensureConnected(c))
        return false;
    sd_bus_message *request = arg.isNull() ? busCall(c, kBusInterface, member) : busCallWith(c, member, arg);
    return start(c, request, pending) && driveUntil(c, [&pending] { return pending.answered(); })
           && !pending.failed();
}

} // namespace

LoopSide::LoopSide(int fd) : m_notifier(fd, QSocketNotifier::Read)
{
    connect(&m_notifier, &QSocketNotifier::activated, this, &LoopSide::readable);
}

void LoopSide::readable()
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    while (c.bus && !overSoftBound(c)) {
        const int r = sd_bus_process(c.bus, nullptr);
        if (r < 0) {
            lost(c, r);
            return;
        }
        if (r == 0)
            return;
    }
    // The rest waits at the bus until what was read has been handed out.
    if (c.bus) {
        c.readingPaused = true;
        setReading(false);
    }
}

void setDelivery(Deliver deliver)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    c.deliver = deliver;
}

bool isPresent()
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    return ensureConnected(c);
}

std::optional<bool> nameHasOwner(const QByteArray &name)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    Pending pending;
    int owned = 0;
    if (!callBus(c, "NameHasOwner", name, pending) || sd_bus_message_read(pending.reply, "b", &owned) < 0)
        return std::nullopt;
    return owned != 0;
}

std::optional<QList<QByteArray>> listNames()
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    Pending pending;
    if (!callBus(c, "ListNames", QByteArray(), pending)
        || sd_bus_message_enter_container(pending.reply, 'a', "s") < 0)
        return std::nullopt;
    QList<QByteArray> names;
    const char *name = nullptr;
    int r;
    while ((r = sd_bus_message_read(pending.reply, "s", &name)) > 0)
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
        || sd_bus_message_read(pending.reply, "u", &pid) < 0)
        return std::nullopt;
    return pid;
}

Listening listen(const QByteArray &rule, const QByteArray &name)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    Listening result;
    if (!ensureConnected(c)) {
        result.error = "no session bus";
        return result;
    }
    // Both go out before either answer is awaited: the bus handles them in order, so
    // the rule is in place before anyone can see the name.
    Pending matching, naming;
    const bool matchSent = !rule.isEmpty() && start(c, busCallWith(c, "AddMatch", rule), matching);
    const bool nameSent = !name.isEmpty() && start(c, busCallWith(c, "RequestName", name, true), naming);
    if (!driveUntil(c, [&] { return (!matchSent || matching.answered()) && (!nameSent || naming.answered()); })) {
        result.error = "the session bus does not answer";
        return result;
    }
    result.matched = matchSent && !matching.failed();
    uint32_t answer = 0;
    // 1: primary owner, 2: in the queue, 4: already an owner.
    result.named = nameSent && !naming.failed() && sd_bus_message_read(naming.reply, "u", &answer) > 0
                   && (answer == 1 || answer == 2 || answer == 4);
    if (matchSent && matching.failed())
        result.error = matching.error();
    else if (nameSent && !result.named)
        result.error = naming.failed() ? naming.error() : QByteArray("refused");
    return result;
}

void unlisten(const QByteArray &rule, const QByteArray &name)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    if (!c.bus)
        return;
    if (!name.isEmpty()) {
        Pending pending;
        if (start(c, busCallWith(c, "ReleaseName", name), pending)
            && !driveUntil(c, [&pending] { return pending.answered(); }))
            return;
    }
    if (!rule.isEmpty()) {
        sd_bus_message *removeMatch = busCallWith(c, "RemoveMatch", rule);
        if (removeMatch)
            sd_bus_send(c.bus, removeMatch, nullptr); // no answer is wanted
        sd_bus_message_unref(removeMatch);
        writeOut(c);
    }
}

void watch(const QByteArray &channel, bool on)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    int &count = c.watched[channel];
    count += on ? 1 : -1;
    if (count <= 0)
        c.watched.remove(channel);
}

bool emitMessage(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    const std::optional<QByteArray> busChannel = QCopWire::toBusString(channel);
    const std::optional<QByteArray> busMessage = QCopWire::toBusString(message);
    if (!busChannel || !busMessage) {
        qCWarning(lcQCop, "a channel or message signature holding a NUL byte cannot be sent; dropped");
        return false;
    }
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    if (!ensureConnected(c))
        return false;
    sd_bus_message *signal = nullptr;
    int r = sd_bus_message_new_signal(c.bus, &signal, QCopWire::path, QCopWire::interface, QCopWire::member);
    if (r >= 0)
        r = sd_bus_message_append(signal, "ss", busChannel->constData(), busMessage->constData());
    if (r >= 0)
        r = sd_bus_message_append_array(signal, 'y', data.constData(), size_t(data.size()));
    if (r >= 0)
        r = sd_bus_send(c.bus, signal, nullptr);
    sd_bus_message_unref(signal);
    if (r < 0) {
        qCWarning(lcQCop, "cannot send %s to %s (%lld bytes of data): %s", message.constData(), channel.constData(),
                  qlonglong(data.size()), std::strerror(-r));
        return false;
    }
    c.sentSinceFlush = true;
    return writeOut(c);
}

void flush()
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    if (!c.bus || !c.sentSinceFlush)
        return;
    // The bus answers in order: once the ping returns, everything before it is handled.
    Pending pending;
    if (start(c, busCall(c, "org.freedesktop.DBus.Peer", "Ping"), pending)
        && driveUntil(c, [&pending] { return pending.answered(); }))
        c.sentSinceFlush = false;
}

void deliverPending()
{
    Connection &c = connection();
    for (;;) {
        Incoming next;
        Deliver deliver = nullptr;
        {
            QMutexLocker lock(&c.mutex);
            // Cleared before each hand-out, so that what a handler's nested loop
            // reads is handed out there.
            c.deliveryPosted = false;
            if (c.queue.empty()) {
                reportDrops(c);
                if (c.readingPaused && c.loop && c.bus) {
                    c.readingPaused = false;
                    c.loop->setReading(true);
                }
                return;
            }
            next = std::move(c.queue.front());
            c.queue.pop_front();
            c.queuedBytes -= next.channel.size() + next.message.size() + next.data.size();
            deliver = c.deliver;
        }
        if (deliver)
            deliver(next.channel, next.message, next.data);
    }
}

} // namespace QCopBus

#include "qcopbus.moc"
