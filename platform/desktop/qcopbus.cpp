// SPDX-License-Identifier: MIT
#include "qcopbus.h"

#include "ezxerrnokeeper.h"
#include "ezxlogging.h"
#include "qcopreconnector.h"
#include "qcoptuning.h"
#include "qcopwire.h"

#include <QCoreApplication>
#include <QHash>
#include <QMutex>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <utility>

namespace QCopBus {

namespace {

using QCopTuning::kHardQueueBytes;
using QCopTuning::kHardQueueCount;
using QCopTuning::kSoftQueueBytes;
using QCopTuning::kSoftQueueCount;
constexpr uint64_t kSilenceUsec = uint64_t(QCopTuning::kSilence.count());

// What a message costs on top of its three fields: its header, with room to spare.
constexpr qint64 kHeaderBytes = 512;

const char kBusService[] = "org.freedesktop.DBus";
const char kBusPath[] = "/org/freedesktop/DBus";
const char kBusInterface[] = "org.freedesktop.DBus";

struct MessageUnref
{
    void operator()(sd_bus_message *m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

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
    std::function<void()> then; // set: no message, a call in its turn (afterRouted)
};

// A round trip on the listening connection still to come back (afterRouted).
struct Routed
{
    uint64_t cookie;
    std::function<void()> then;
};

// Lives on the application's thread: reads the listening connection when its
// socket has something, and hands out what was read from a posted call, never from
// inside the notifier, so that a handler's own nested event loop goes on receiving.
// It also connects again when the bus has gone.
class LoopSide : public QObject
{
    Q_OBJECT
public:
    LoopSide();
    void watchSocket(int fd);
    // Safe from the notifier's own slot: it goes once that has returned.
    void unwatchSocket()
    {
        if (m_notifier) {
            m_notifier->setEnabled(false);
            m_notifier.release()->deleteLater();
        }
    }
    void setReading(bool on)
    {
        if (m_notifier)
            m_notifier->setEnabled(on);
    }
    QCopReconnector &reconnector() { return m_reconnector; }

public slots:
    void readable();
    void deliver() { deliverPending(); }

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
    QCopReconnector m_reconnector;
};

struct Connection
{
    QMutex mutex;
    sd_bus *listening = nullptr;
    sd_bus *talking = nullptr;
    bool opened = false; // the first attempt was made
    BusHealth health;
    bool sentSinceFlush = false;
    QHash<QByteArray, int> watched;
    // What this process holds on the bus, in the order it took it up.
    QList<QByteArray> rules;
    QList<QByteArray> names;
    std::deque<Incoming> queue;
    qint64 queuedBytes = 0;
    qint64 droppedCount = 0;
    qint64 droppedBytes = 0;
    bool deliveryPosted = false;
    bool readingPaused = false;
    std::deque<Routed> routed; // afterRouted's round trips, in the order they went out
    QPointer<LoopSide> loop;
    Deliver deliver = nullptr;
    void (*reconnected)() = nullptr;
    // Registrations taken up without reading the listening connection: the rules
    // whose answers are still to come, by cookie, and the marker that tells the
    // talking connection the bus has handled them.
    QHash<uint64_t, QByteArray> lateMatches;
    QByteArray listeningName;
    uint64_t markerCookie = 0;
    bool markerSeen = false;

    bool absent() const { return health.fault != BusFault::None; }
};

Connection &connection()
{
    static Connection c;
    return c;
}

bool onLoopThread(const Connection &c)
{
    return c.loop && QThread::currentThread() == c.loop->thread();
}

// --- giving up ---------------------------------------------------------------

void reconnectLater(Connection &c)
{
    if (!c.loop)
        return;
    if (onLoopThread(c))
        c.loop->reconnector().start();
    else
        QMetaObject::invokeMethod(c.loop, [loop = c.loop] { loop->reconnector().start(); }, Qt::QueuedConnection);
}

// Closed, not flushed: a bus that does not read would only keep us waiting. The
// bus sees the listening connection end at once; its socket is closed on the loop's
// thread, after the notifier watching it is gone.
void closeListening(Connection &c)
{
    sd_bus *bus = std::exchange(c.listening, nullptr);
    if (!bus)
        return;
    if (!c.loop || onLoopThread(c)) {
        if (c.loop)
            c.loop->unwatchSocket();
        sd_bus_close_unref(bus);
        return;
    }
    const int fd = sd_bus_get_fd(bus);
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    QMetaObject::invokeMethod(
        c.loop,
        [loop = c.loop, bus] {
            loop->unwatchSocket();
            sd_bus_close_unref(bus);
        },
        Qt::QueuedConnection);
}

void releaseRouted(Connection &c);

void giveUp(Connection &c, BusFault fault, const QByteArray &reason)
{
    c.health = {fault, reason};
    releaseRouted(c);
    c.lateMatches.clear();
    c.markerCookie = 0;
    closeListening(c);
    c.talking = sd_bus_close_unref(c.talking);
    c.sentSinceFlush = false;
    reconnectLater(c);
}

bool lost(Connection &c, int error)
{
    EzxErrnoKeeper keep;
    qCWarning(lcQCop, "the session bus went away (%s); carrying on without it until it is back",
              std::strerror(-error));
    giveUp(c, BusFault::Gone, std::strerror(-error));
    return false;
}

bool hung(Connection &c)
{
    EzxErrnoKeeper keep;
    qCWarning(lcQCop, "the session bus leaves calls unanswered; carrying on without it until it answers");
    giveUp(c, BusFault::NoAnswer, QByteArray());
    return false;
}

// --- incoming ------------------------------------------------------------------

bool overSoftBound(const Connection &c)
{
    return c.queuedBytes >= kSoftQueueBytes || c.queue.size() >= kSoftQueueCount;
}

void postDelivery(Connection &c)
{
    if (!c.deliveryPosted && c.loop && !c.queue.empty()) {
        c.deliveryPosted = true;
        QMetaObject::invokeMethod(c.loop, &LoopSide::deliver, Qt::QueuedConnection);
    }
}

// In its turn after what was read before it; it costs the queue nothing.
void enqueueCall(Connection &c, std::function<void()> then)
{
    Incoming call;
    call.then = std::move(then);
    c.queue.push_back(std::move(call));
    postDelivery(c);
}

// The connection ends: what it would have routed before the round trips is lost
// with it, and they are as good as back.
void releaseRouted(Connection &c)
{
    for (Routed &routed : c.routed)
        enqueueCall(c, std::move(routed.then));
    c.routed.clear();
}

int onRouted(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto &c = *static_cast<Connection *>(userdata);
    uint64_t cookie = 0;
    sd_bus_message_get_reply_cookie(m, &cookie);
    const auto found = std::find_if(c.routed.begin(), c.routed.end(),
                                    [cookie](const Routed &routed) { return routed.cookie == cookie; });
    if (found != c.routed.end()) {
        enqueueCall(c, std::move(found->then));
        c.routed.erase(found);
    }
    return 1;
}

void enqueue(Connection &c, Incoming incoming)
{
    const qint64 size = incoming.channel.size() + incoming.message.size() + incoming.data.size();
    // One message is always kept, however large: the bound is on a backlog.
    if (!c.queue.empty() && (c.queuedBytes + size > kHardQueueBytes || c.queue.size() >= kHardQueueCount)) {
        ++c.droppedCount;
        c.droppedBytes += size;
        return;
    }
    c.queuedBytes += size;
    c.queue.push_back(std::move(incoming));
    postDelivery(c);
}

// Every message the listening connection reads passes here first, with the mutex held.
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
    enqueue(c, {*name, *signature, QByteArray(bytes ? static_cast<const char *>(bytes) : "", qsizetype(size)), {}});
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

// --- driving a connection ------------------------------------------------------

// The other connection, while a call waits on one: driven along (through its greeting,
// say), or only watched for its end, which is seen without reading what waits there.
struct Beside
{
    sd_bus *bus = nullptr;
    bool driven = false;
};

// Waits for the connection to have something to do, doing what the other has to.
int waitOn(sd_bus *bus, uint64_t usec, Beside beside)
{
    if (!beside.bus)
        return sd_bus_wait(bus, usec);
    const int events = sd_bus_get_events(bus);
    const int besideEvents = beside.driven ? sd_bus_get_events(beside.bus) : POLLRDHUP;
    if (events < 0 || besideEvents < 0)
        return events < 0 ? events : besideEvents;
    pollfd fds[2] = {{sd_bus_get_fd(bus), short(events), 0}, {sd_bus_get_fd(beside.bus), short(besideEvents), 0}};
    const int r = ::poll(fds, 2, int((usec + 999) / 1000));
    if (r < 0)
        return -errno;
    if (fds[1].revents == 0)
        return r;
    if (!beside.driven)
        return -ECONNRESET;
    int processed;
    while ((processed = sd_bus_process(beside.bus, nullptr)) > 0) {
    }
    return processed;
}

// Processes the connection until done() holds; false once the bus counts as absent.
// A connection that has ended meanwhile is the bus gone, whatever done() says: for
// each call still waiting, sd-bus makes up an error reply of its own.
bool driveUntil(Connection &c, sd_bus *bus, const std::function<bool()> &done, Beside beside = {})
{
    uint64_t deadline = monotonicUsec() + kSilenceUsec;
    while (!done()) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return lost(c, r);
        if (r > 0) {
            deadline = monotonicUsec() + kSilenceUsec;
            continue;
        }
        const uint64_t now = monotonicUsec();
        if (now >= deadline)
            return hung(c);
        r = waitOn(bus, deadline - now, beside);
        // A signal handler ran (QProcess's, for one): nothing happened to the bus.
        if (r < 0 && r != -EINTR)
            return lost(c, r);
    }
    return sd_bus_is_open(bus) > 0 || lost(c, -ECONNRESET);
}

// A call or a send that could not go out: on a connection that has ended, the bus
// went. Always false.
bool notSent(Connection &c, sd_bus *bus, int error)
{
    if (bus && sd_bus_is_open(bus) <= 0)
        lost(c, error < 0 ? error : -ENOTCONN);
    return false;
}

bool writeOut(Connection &c, sd_bus *bus)
{
    return driveUntil(c, bus, [bus] {
        uint64_t queued = 0;
        return sd_bus_get_n_queued_write(bus, &queued) < 0 || queued == 0;
    });
}

// A call waited for; its reply stays with it.
struct Pending
{
    sd_bus_slot *slot = nullptr;
    Message reply;

    Pending() = default;
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
    ~Pending() { sd_bus_slot_unref(slot); }
    bool answered() const { return reply != nullptr; }
    bool failed() const { return !reply || sd_bus_message_is_method_error(reply.get(), nullptr); }
    // An error sd-bus made up rather than the bus's word: a call that outlived its
    // timeout, or one still waiting when the connection ended.
    bool madeUp() const { return reply && isMadeUp(reply.get()); }
    static bool isMadeUp(sd_bus_message *m)
    {
        return sd_bus_message_is_method_error(m, SD_BUS_ERROR_NO_REPLY)
               || sd_bus_message_is_method_error(m, SD_BUS_ERROR_DISCONNECTED);
    }
    QByteArray error() const
    {
        const sd_bus_error *e = reply ? sd_bus_message_get_error(reply.get()) : nullptr;
        return e && e->message ? QByteArray(e->message) : QByteArray("no answer");
    }
};

int onReply(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    static_cast<Pending *>(userdata)->reply.reset(sd_bus_message_ref(m));
    return 1;
}

Message busCall(sd_bus *bus, const char *interface, const char *member)
{
    sd_bus_message *m = nullptr;
    if (sd_bus_message_new_method_call(bus, &m, kBusService, kBusPath, interface, member) < 0)
        return nullptr;
    return Message(m);
}

// A call of the bus's own interface with one string argument.
Message callWithName(sd_bus *bus, const char *member, const QByteArray &arg)
{
    Message m = busCall(bus, kBusInterface, member);
    if (m && sd_bus_message_append(m.get(), "s", arg.constData()) < 0)
        return nullptr;
    return m;
}

// RequestName with the flags 0: no replacing, queueing allowed.
Message requestName(sd_bus *bus, const QByteArray &name)
{
    Message m = busCall(bus, kBusInterface, "RequestName");
    if (m && sd_bus_message_append(m.get(), "su", name.constData(), 0u) < 0)
        return nullptr;
    return m;
}

bool start(Connection &c, sd_bus *bus, const Message &request, Pending &pending)
{
    const int r = request ? sd_bus_call_async(bus, &pending.slot, request.get(), &onReply, &pending, 0) : -ENOMEM;
    return r >= 0 || notSent(c, bus, r);
}

// True once the bus itself has answered, whether yes or no.
bool await(Connection &c, sd_bus *bus, Pending &pending)
{
    if (!driveUntil(c, bus, [&pending] { return pending.answered(); }))
        return false;
    // The connection is open: the library gave up waiting, the bus did not say no.
    return !pending.madeUp() || hung(c);
}

// --- connecting ----------------------------------------------------------------

void attachToLoop(Connection &c)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (c.loop || !app || QThread::currentThread() != app->thread())
        return;
    c.loop = new LoopSide;
    c.loop->setParent(app);
    if (c.listening)
        c.loop->watchSocket(sd_bus_get_fd(c.listening));
    else if (c.absent())
        c.loop->reconnector().start();
    // Messages read before the loop existed.
    postDelivery(c);
    static const bool hooked = (qAddPostRoutine(&flush), true);
    Q_UNUSED(hooked);
}

void noBus(Connection &c, int error)
{
    EzxErrnoKeeper keep;
    const QByteArray address = sessionAddress();
    // Something listens there, and hung up on us before its greeting.
    if (error == -EPIPE || error == -ECONNRESET) {
        qCWarning(lcQCop, "the session bus at %s refused the connection (%s); QCop messages go nowhere until it takes one",
                  address.constData(), std::strerror(-error));
        giveUp(c, BusFault::Refused, address + ": " + std::strerror(-error));
        return;
    }
    const QByteArray reason = address.isEmpty() ? QByteArray("neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set")
                                                : connectFailure(address, error);
    qCWarning(lcQCop, "no session bus (%s); QCop messages go nowhere until it is there", reason.constData());
    giveUp(c, BusFault::NoBus, reason);
}

// A connection of the user's session bus (DBUS_SESSION_BUS_ADDRESS, else the
// standard socket). Opening does not wait for the bus: the first call does, within
// the silence deadline.
sd_bus *open(Connection &c)
{
    sd_bus *bus = nullptr;
    const int r = sd_bus_open_user(&bus);
    if (r < 0) {
        noBus(c, r);
        return nullptr;
    }
    return bus;
}

// The listening connection, reading through the filter and watched by the loop.
bool takeListening(Connection &c, sd_bus *bus)
{
    const int fd = sd_bus_get_fd(bus);
    int r = fd < 0 ? fd : sd_bus_add_filter(bus, nullptr, &onIncoming, &c);
    if (r < 0) {
        sd_bus_close_unref(bus);
        noBus(c, r);
        return false;
    }
    c.listening = bus;
    c.health = {};
    c.readingPaused = false;
    if (c.loop && onLoopThread(c))
        c.loop->watchSocket(fd);
    return true;
}

int onTalking(sd_bus_message *m, void *userdata, sd_bus_error *);

void openTalking(Connection &c)
{
    c.talking = open(c);
    const int r = c.talking ? sd_bus_add_filter(c.talking, nullptr, &onTalking, &c) : 0;
    if (r < 0)
        noBus(c, r);
}

// The first time, both connections are opened at once: the talking one's greeting
// goes on while the first registration waits on the listening one, and costs no
// round trip of its own.
bool ensureListening(Connection &c)
{
    if (!c.opened) {
        c.opened = true;
        if (sd_bus *bus = open(c); bus && takeListening(c, bus))
            openTalking(c);
    }
    attachToLoop(c);
    return c.listening != nullptr;
}

bool ensureTalking(Connection &c)
{
    if (!ensureListening(c))
        return false;
    if (!c.talking)
        openTalking(c);
    return c.talking != nullptr;
}

// One question of the bus's own interface with a string argument (or none), waited
// for on the talking connection.
bool ask(Connection &c, const char *member, const QByteArray &arg, Pending &pending)
{
    if (!ensureTalking(c))
        return false;
    const Message request = arg.isNull() ? busCall(c.talking, kBusInterface, member)
                                         : callWithName(c.talking, member, arg);
    return start(c, c.talking, request, pending) && await(c, c.talking, pending) && !pending.failed();
}

// --- taking up rules and names -------------------------------------------------

// Sends every AddMatch and then every RequestName before any answer is awaited: the
// bus handles them in order, so each rule is in place before anyone can see a name.
struct Batch
{
    std::deque<Pending> matches;
    std::deque<Pending> names;
};

enum class TakeUp { Done, Failed, BusGone };

// Done once the bus has answered every one of them, yes or no.
TakeUp sendAll(Connection &c, const QList<QByteArray> &rules, const QList<QByteArray> &names, Batch &batch)
{
    for (const QByteArray &rule : rules) {
        if (!start(c, c.listening, callWithName(c.listening, "AddMatch", rule), batch.matches.emplace_back()))
            return c.listening ? TakeUp::Failed : TakeUp::BusGone;
    }
    for (const QByteArray &name : names) {
        if (!start(c, c.listening, requestName(c.listening, name), batch.names.emplace_back()))
            return c.listening ? TakeUp::Failed : TakeUp::BusGone;
    }
    const auto answered = [](const Pending &p) { return p.answered(); };
    const auto madeUp = [](const Pending &p) { return p.madeUp(); };
    if (!driveUntil(
            c, c.listening,
            [&] {
                return std::all_of(batch.matches.begin(), batch.matches.end(), answered)
                       && std::all_of(batch.names.begin(), batch.names.end(), answered);
            },
            {c.talking, true}))
        return TakeUp::BusGone;
    // The connection is open: the library gave up waiting, the bus did not say no.
    if (std::any_of(batch.matches.begin(), batch.matches.end(), madeUp)
        || std::any_of(batch.names.begin(), batch.names.end(), madeUp)) {
        hung(c);
        return TakeUp::BusGone;
    }
    return TakeUp::Done;
}

bool holdsName(const Pending &naming)
{
    uint32_t answer = 0;
    // 1: primary owner, 2: in the queue, 4: already an owner.
    return !naming.failed() && sd_bus_message_read(naming.reply.get(), "u", &answer) > 0
           && (answer == 1 || answer == 2 || answer == 4);
}

// --- taking up a registration without reading the listening connection ---------

const char kPeerInterface[] = "org.freedesktop.DBus.Peer";

// The marker comes from the listening connection after its requests. The bus
// handles one connection's messages in order, so once it has passed the marker on,
// it has handled the requests; and nothing else waits on the talking connection.
int onTalking(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto &c = *static_cast<Connection *>(userdata);
    uint64_t cookie = 0;
    if (c.markerCookie == 0 || !sd_bus_message_is_method_call(m, kPeerInterface, "Ping")
        || sd_bus_message_get_cookie(m, &cookie) < 0 || cookie != c.markerCookie
        || c.listeningName != (sd_bus_message_get_sender(m) ?: ""))
        return 0;
    c.markerSeen = true;
    return 1;
}

bool addMatchLater(Connection &c, const QByteArray &rule);

// A refused rule comes to light when the loop reads its answer: from then on the
// process takes every QCop message, which it narrows down to its channels as it reads.
int onLateMatch(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto &c = *static_cast<Connection *>(userdata);
    uint64_t cookie = 0;
    sd_bus_message_get_reply_cookie(m, &cookie);
    const QByteArray rule = c.lateMatches.take(cookie);
    // Made up for a connection that ended: the rule is kept, and taken up again with
    // the next one.
    if (!sd_bus_message_is_method_error(m, nullptr) || Pending::isMadeUp(m)
        || sd_bus_is_open(sd_bus_message_get_bus(m)) <= 0)
        return 1;
    const sd_bus_error *error = sd_bus_message_get_error(m);
    qCWarning(lcQCop, "the bus refused the match rule %s (%s); taking every message instead", rule.constData(),
              error && error->message ? error->message : "no reason given");
    const QByteArray all = QCopWire::matchRuleForAll();
    if (rule != all && !c.rules.contains(all) && addMatchLater(c, all))
        c.rules.append(all);
    return 1;
}

bool addMatchLater(Connection &c, const QByteArray &rule)
{
    const Message m = callWithName(c.listening, "AddMatch", rule);
    // A floating call: the bus owns it, and the loop reads its answer.
    const int r = m ? sd_bus_call_async(c.listening, nullptr, m.get(), &onLateMatch, &c, 0) : -ENOMEM;
    if (r < 0)
        return notSent(c, c.listening, r);
    uint64_t cookie = 0;
    sd_bus_message_get_cookie(m.get(), &cookie);
    c.lateMatches.insert(cookie, rule);
    return true;
}

bool sendWithoutAnswer(Connection &c, sd_bus *bus, const Message &m, uint64_t *cookie = nullptr)
{
    int r = m ? sd_bus_message_set_expect_reply(m.get(), 0) : -ENOMEM;
    if (r >= 0)
        r = sd_bus_send(bus, m.get(), cookie);
    return r >= 0 || notSent(c, bus, r);
}

// The connection's name on the bus, once the bus has welcomed it; nothing when the
// bus went meanwhile.
std::optional<QByteArray> uniqueName(Connection &c, sd_bus *bus)
{
    const char *name = nullptr;
    if (!driveUntil(c, bus, [bus] { return sd_bus_is_ready(bus) != 0; }) || sd_bus_get_unique_name(bus, &name) < 0)
        return std::nullopt;
    return QByteArray(name);
}

// Whether the bus still has this unique name: a connection of ours that ended while
// its requests were handled holds nothing, and is the bus gone, not a refusal.
bool stillConnected(Connection &c, const QByteArray &unique)
{
    Pending pending;
    int owned = 0;
    if (!ask(c, "NameHasOwner", unique, pending) || sd_bus_message_read(pending.reply.get(), "b", &owned) < 0)
        return false;
    return owned != 0 || lost(c, -ECONNRESET);
}

std::optional<QList<QByteArray>> queuedOwners(Connection &c, const QByteArray &name)
{
    Pending pending;
    if (!start(c, c.talking, callWithName(c.talking, "ListQueuedOwners", name), pending) || !await(c, c.talking, pending))
        return std::nullopt;
    QList<QByteArray> owners;
    if (pending.failed() || sd_bus_message_enter_container(pending.reply.get(), 'a', "s") < 0)
        return owners; // nobody holds it
    const char *owner = nullptr;
    while (sd_bus_message_read(pending.reply.get(), "s", &owner) > 0)
        owners.append(QByteArray(owner));
    return owners;
}

// Adds the rule and asks for the name on the listening connection, and learns on the
// talking one that the bus has handled both. Waiting for their answers on the
// listening one would mean reading through whatever waits there for this process.
TakeUp takeUp(Connection &c, const QByteArray &rule, const QByteArray &name, Listening &result)
{
    if (!ensureTalking(c))
        return TakeUp::BusGone;
    const std::optional<QByteArray> listener = uniqueName(c, c.listening);
    const std::optional<QByteArray> talker = listener ? uniqueName(c, c.talking) : std::nullopt;
    if (!talker)
        return TakeUp::BusGone;
    c.listeningName = *listener;
    sd_bus_message *marker = nullptr;
    if (sd_bus_message_new_method_call(c.listening, &marker, talker->constData(), "/", kPeerInterface, "Ping") < 0)
        return TakeUp::Failed;
    const Message ownedMarker(marker);
    c.markerSeen = false;
    if ((!rule.isEmpty() && !addMatchLater(c, rule))
        || (!name.isEmpty() && !sendWithoutAnswer(c, c.listening, requestName(c.listening, name)))
        || !sendWithoutAnswer(c, c.listening, ownedMarker, &c.markerCookie))
        return c.listening ? TakeUp::Failed : TakeUp::BusGone;
    uint64_t queued = 0;
    // Three small messages are written at once; only a full socket leaves any behind.
    if (sd_bus_get_n_queued_write(c.listening, &queued) >= 0 && queued > 0 && !writeOut(c, c.listening))
        return TakeUp::BusGone;
    // A listening connection that ends meanwhile sends no marker: its end is watched.
    const bool handled = driveUntil(c, c.talking, [&c] { return c.markerSeen; }, {c.listening, false});
    c.markerCookie = 0;
    if (!handled)
        return TakeUp::BusGone;
    result.matched = !rule.isEmpty();
    if (name.isEmpty())
        return TakeUp::Done;
    const std::optional<QList<QByteArray>> owners = queuedOwners(c, name);
    if (!owners)
        return TakeUp::BusGone;
    result.named = owners->contains(*listener);
    if (!result.named && !stillConnected(c, *listener))
        return TakeUp::BusGone;
    if (!result.named)
        result.error = "refused";
    return TakeUp::Done;
}

TakeUp takeUpFirst(Connection &c, const QList<QByteArray> &rules, const QList<QByteArray> &names, Listening &result)
{
    Batch batch;
    if (const TakeUp sent = sendAll(c, rules, names, batch); sent != TakeUp::Done)
        return sent;
    result.matched = !rules.isEmpty() && !batch.matches.front().failed();
    result.named = !names.isEmpty() && holdsName(batch.names.front());
    if (!rules.isEmpty() && !result.matched)
        result.error = batch.matches.front().error();
    else if (!names.isEmpty() && !result.named)
        result.error = batch.names.front().failed() ? batch.names.front().error() : QByteArray("refused");
    return TakeUp::Done;
}

// After a reconnection: everything held before, in its order. How many of the names
// the bus gave it again; nothing when the connection has gone again meanwhile.
std::optional<qsizetype> takeUpAgain(Connection &c)
{
    Batch batch;
    switch (sendAll(c, c.rules, c.names, batch)) {
    case TakeUp::Done:
        break;
    case TakeUp::BusGone:
        return std::nullopt;
    case TakeUp::Failed: {
        EzxErrnoKeeper keep;
        qCWarning(lcQCop, "cannot ask the session bus for the registrations again (%s); trying again later",
                  std::strerror(ENOMEM));
        giveUp(c, BusFault::Gone, std::strerror(ENOMEM));
        return std::nullopt;
    }
    }
    for (qsizetype i = 0; i < c.rules.size(); ++i) {
        if (batch.matches[size_t(i)].failed())
            qCWarning(lcQCop, "the bus refused the match rule %s again (%s)", c.rules.at(i).constData(),
                      batch.matches[size_t(i)].error().constData());
    }
    qsizetype held = 0;
    for (qsizetype i = 0; i < c.names.size(); ++i) {
        if (holdsName(batch.names[size_t(i)]))
            ++held;
        else
            qCWarning(lcQCop, "cannot register %s again: %s", c.names.at(i).constData(),
                      batch.names[size_t(i)].error().constData());
    }
    return held;
}

void adopt(sd_bus *bus)
{
    Connection &c = connection();
    void (*reconnected)() = nullptr;
    {
        QMutexLocker lock(&c.mutex);
        if (c.listening) {
            sd_bus_close_unref(bus);
            return;
        }
        if (!takeListening(c, bus))
            return;
        const std::optional<qsizetype> held = takeUpAgain(c);
        if (!held)
            return;
        if (*held == c.names.size())
            qCWarning(lcQCop, "the session bus is back; %lld registration%s taken up again", qlonglong(*held),
                      *held == 1 ? "" : "s");
        else
            qCWarning(lcQCop, "the session bus is back; %lld of %lld registrations taken up again", qlonglong(*held),
                      qlonglong(c.names.size()));
        reconnected = c.reconnected;
    }
    // Called from here, before the loop can hand out what the new connection reads.
    if (reconnected)
        reconnected();
}

} // namespace

LoopSide::LoopSide() : m_reconnector(&adopt)
{
}

void LoopSide::watchSocket(int fd)
{
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &LoopSide::readable);
}

void LoopSide::readable()
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    while (c.listening && !overSoftBound(c)) {
        const int r = sd_bus_process(c.listening, nullptr);
        if (r < 0) {
            lost(c, r);
            return;
        }
        if (r == 0)
            return;
    }
    // The rest waits at the bus until what was read has been handed out.
    if (c.listening) {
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

void setReconnected(void (*handler)())
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    c.reconnected = handler;
}

QByteArray sessionAddress()
{
    if (const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return address;
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return QByteArray("unix:path=") + runtime + "/bus";
    return QByteArray();
}

namespace {

// Its %XX escapes whole. Other bytes are left to sd-bus, which takes more than the
// specification's few unescaped ones.
bool isAddressValue(QByteArrayView value)
{
    for (qsizetype i = 0; i < value.size(); ++i) {
        if (value[i] != '%')
            continue;
        if (i + 2 >= value.size() || !std::isxdigit(uchar(value[i + 1])) || !std::isxdigit(uchar(value[i + 2])))
            return false;
        i += 2;
    }
    return true;
}

// TRANSPORT:KEY=VALUE,... entries, separated by ";": the form of a D-Bus address.
bool isAddress(const QByteArray &address)
{
    bool any = false;
    for (const QByteArray &entry : address.split(';')) {
        if (entry.isEmpty())
            continue;
        const qsizetype colon = entry.indexOf(':');
        if (colon <= 0)
            return false;
        const QByteArray pairs = entry.mid(colon + 1);
        for (const QByteArray &pair : pairs.isEmpty() ? QList<QByteArray>() : pairs.split(',')) {
            const qsizetype equals = pair.indexOf('=');
            if (equals <= 0 || !isAddressValue(QByteArrayView(pair).sliced(equals + 1)))
                return false;
        }
        any = true;
    }
    return any;
}

} // namespace

QByteArray connectFailure(const QByteArray &address, int error)
{
    // Where it came from, so that the reader knows what to mend.
    const QByteArray from = qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS") ? "the address " : "DBUS_SESSION_BUS_ADDRESS ";
    const QByteArray quoted = '"' + address + '"';
    // sd-bus reads what it cannot parse as no address at all (ECONNREFUSED), or as
    // one it cannot use (EINVAL); either way it is the address that is wrong.
    if (!isAddress(address))
        return from + quoted + " is not a D-Bus address (TRANSPORT:KEY=VALUE,...)";
    if (error == -EINVAL)
        return from + quoted + " is not an address sd-bus can connect to (" + std::strerror(-error) + ')';
    return address + ": " + std::strerror(-error);
}

BusHealth health()
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    if (!ensureListening(c)) {
        // Once attempts to connect again have failed, the latest says why.
        const BusHealth latest = c.loop ? c.loop->reconnector().lastFailure() : BusHealth();
        return latest.fault != BusFault::None ? latest : c.health;
    }
    sd_bus *bus = c.listening;
    // Ended before the welcome: the bus would not have this process.
    if (!driveUntil(c, bus, [bus] { return sd_bus_is_ready(bus) != 0; }, {c.talking, true})
        && c.health.fault == BusFault::Gone)
        c.health.fault = BusFault::Refused;
    return c.health;
}

bool isPresent()
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    return ensureListening(c);
}

std::optional<bool> nameHasOwner(const QByteArray &name)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    Pending pending;
    int owned = 0;
    if (!ask(c, "NameHasOwner", name, pending) || sd_bus_message_read(pending.reply.get(), "b", &owned) < 0)
        return std::nullopt;
    return owned != 0;
}

std::optional<QList<QByteArray>> listNames()
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    Pending pending;
    if (!ask(c, "ListNames", QByteArray(), pending)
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
    if (!ask(c, "GetConnectionUnixProcessID", name, pending)
        || sd_bus_message_read(pending.reply.get(), "u", &pid) < 0)
        return std::nullopt;
    return pid;
}

Listening listen(const QByteArray &rule, const QByteArray &name)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    Listening result;
    const QList<QByteArray> rules = rule.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{rule};
    const QList<QByteArray> names = name.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{name};
    if (!ensureListening(c)) {
        // Taken up when the bus is back.
        c.rules += rules;
        c.names += names;
        result.later = true;
        result.error = "no session bus";
        return result;
    }
    // Before the first rule nothing but answers comes on the listening connection:
    // awaiting them there reads no backlog, and overlaps the bus's welcome.
    const TakeUp outcome = c.rules.isEmpty() ? takeUpFirst(c, rules, names, result) : takeUp(c, rule, name, result);
    switch (outcome) {
    case TakeUp::Done:
        if (result.matched)
            c.rules += rules;
        if (result.named)
            c.names += names;
        break;
    case TakeUp::BusGone:
        // Taken up when the bus is back.
        c.rules += rules;
        c.names += names;
        result.later = true;
        result.error = "no session bus";
        break;
    case TakeUp::Failed:
        result.error = "cannot ask the session bus";
        break;
    }
    return result;
}

void unlisten(const QByteArray &rule, const QByteArray &name)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    if (!name.isEmpty())
        c.names.removeOne(name);
    if (!rule.isEmpty())
        c.rules.removeOne(rule);
    if (!c.listening)
        return;
    if (!name.isEmpty()) {
        Pending pending;
        if (start(c, c.listening, callWithName(c.listening, "ReleaseName", name), pending) && !await(c, c.listening, pending))
            return;
    }
    if (!rule.isEmpty()) {
        const Message removeMatch = callWithName(c.listening, "RemoveMatch", rule);
        if (removeMatch)
            sd_bus_send(c.listening, removeMatch.get(), nullptr); // no answer is wanted
        writeOut(c, c.listening);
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

namespace {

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
    const Message m = signal(c.talking, *busChannel, *busMessage, data);
    const int r = m ? sd_bus_send(c.talking, m.get(), nullptr) : -ENOMEM;
    if (r < 0) {
        EzxErrnoKeeper keep;
        notSent(c, c.talking, r);
        qCWarning(lcQCop, "cannot send %s to %s (%lld bytes of data): %s", message.constData(), channel.constData(),
                  qlonglong(data.size()), std::strerror(-r));
        return false;
    }
    c.sentSinceFlush = true;
    if (!writeOut(c, c.talking)) {
        EzxErrnoKeeper keep;
        qCWarning(lcQCop, "%s to %s dropped with the connection", message.constData(), channel.constData());
        return false;
    }
    return true;
}

void afterRouted(std::function<void()> then)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    if (c.listening) {
        // Never timed out: a stalled bus routes what it holds once it goes on, and
        // the connection's end releases it anyway.
        const Message ping = busCall(c.listening, kPeerInterface, "Ping");
        uint64_t cookie = 0;
        if (ping && sd_bus_call_async(c.listening, nullptr, ping.get(), &onRouted, &c, UINT64_MAX) >= 0
            && sd_bus_message_get_cookie(ping.get(), &cookie) >= 0) {
            c.routed.push_back({cookie, std::move(then)});
            uint64_t queued = 0;
            // A full socket leaves it behind; the loop watches for reading only.
            if (sd_bus_get_n_queued_write(c.listening, &queued) >= 0 && queued > 0)
                writeOut(c, c.listening);
            return;
        }
    }
    enqueueCall(c, std::move(then));
}

void flush()
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    if (!c.talking || !c.sentSinceFlush)
        return;
    // The bus answers in order: once the ping returns, everything before it is handled.
    Pending pending;
    if (start(c, c.talking, busCall(c.talking, "org.freedesktop.DBus.Peer", "Ping"), pending) && await(c, c.talking, pending))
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
                if (c.readingPaused && c.loop && c.listening) {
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
        if (next.then)
            next.then();
        else if (deliver)
            deliver(next.channel, next.message, next.data);
    }
}

void drain()
{
    Connection &c = connection();
    // Once the bus answers a ping on the listening connection, everything it routed
    // here before is read: a bound's worth at a time, handed out before the next.
    Pending pending;
    bool reading = false;
    {
        QMutexLocker lock(&c.mutex);
        reading = c.listening && start(c, c.listening, busCall(c.listening, kPeerInterface, "Ping"), pending);
    }
    while (reading) {
        {
            QMutexLocker lock(&c.mutex);
            reading = c.listening && !pending.answered()
                      && driveUntil(c, c.listening, [&] { return pending.answered() || overSoftBound(c); })
                      && !pending.answered();
        }
        deliverPending();
    }
    deliverPending();
}

} // namespace QCopBus

#include "qcopbus.moc"
