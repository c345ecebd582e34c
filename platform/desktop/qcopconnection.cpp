// SPDX-License-Identifier: MIT
// The connections and their health: opening them, driving a call to its reply
// within the silence deadline, and counting the bus absent.
#include "qcopconnection.h"

#include "ezxerrnokeeper.h"
#include "ezxlogging.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <utility>

namespace QCopBus {
namespace Internal {

namespace {

constexpr uint64_t kSilenceUsec = uint64_t(QCopTuning::kSilence.count());

uint64_t monotonicUsec()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

void startReconnecting(Connection &c)
{
    if (!c.loop)
        return;
    if (onLoopThread(c))
        c.loop->reconnector().start();
    else
        QMetaObject::invokeMethod(c.loop, [loop = c.loop] { loop->reconnector().start(); }, Qt::QueuedConnection);
}

// The bus sees the listening connection end at once; its socket is closed on the
// loop's thread, after the notifier watching it is gone.
void closeListening(Connection &c)
{
    Bus bus = std::move(c.listening);
    if (!bus)
        return;
    if (!c.loop || onLoopThread(c)) {
        if (c.loop)
            c.loop->unwatchSocket();
        return;
    }
    const int fd = sd_bus_get_fd(bus.get());
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    QMetaObject::invokeMethod(
        c.loop,
        [loop = c.loop, bus = bus.release()] {
            loop->unwatchSocket();
            Bus closed(bus);
        },
        Qt::QueuedConnection);
}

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

// How driving a connection ended: done, or why not.
struct Driven
{
    int error = 0;       // the negative errno of a connection that failed or ended
    bool silent = false; // the bus left it without any sign of life for kSilence
};

// Processes the connection until done() holds. A connection that has ended
// meanwhile is the bus gone, whatever done() says: for each call still waiting,
// sd-bus makes up an error reply of its own.
Driven drive(sd_bus *bus, const std::function<bool()> &done, Beside beside)
{
    uint64_t deadline = monotonicUsec() + kSilenceUsec;
    while (!done()) {
        int r = sd_bus_process(bus, nullptr);
        if (r < 0)
            return {r, false};
        if (r > 0) {
            deadline = monotonicUsec() + kSilenceUsec;
            continue;
        }
        const uint64_t now = monotonicUsec();
        if (now >= deadline)
            return {0, true};
        r = waitOn(bus, deadline - now, beside);
        // A signal handler ran (QProcess's, for one): nothing happened to the bus.
        if (r < 0 && r != -EINTR)
            return {r, false};
    }
    return {sd_bus_is_open(bus) > 0 ? 0 : -ECONNRESET, false};
}

int onReply(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    static_cast<Pending *>(userdata)->reply.reset(sd_bus_message_ref(m));
    return 1;
}

void attachToLoop(Connection &c)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (c.loop || !app || QThread::currentThread() != app->thread())
        return;
    c.loop = new LoopSide;
    c.loop->setParent(app);
    if (c.listening)
        c.loop->watchSocket(sd_bus_get_fd(c.listening.get()));
    else if (c.absent())
        c.loop->reconnector().start();
    // Messages read before the loop existed.
    postDelivery(c);
    static const bool hooked = (qAddPostRoutine(&flush), true);
    Q_UNUSED(hooked);
}

// The bus's welcome is not waited for: the first call does, within kSilence.
int openTalking(Connection &c)
{
    const int r = QCopSdBus::openUserBus(c.talking);
    return r < 0 ? r : sd_bus_add_filter(c.talking.get(), nullptr, &onMarker, &c);
}

} // namespace

Connection &connection()
{
    static Connection c;
    return c;
}

bool onLoopThread(const Connection &c)
{
    return c.loop && QThread::currentThread() == c.loop->thread();
}

void markAbsent(Connection &c, BusFault fault, const QByteArray &reason)
{
    c.health = {fault, reason};
    releaseRouted(c);
    c.held.lateMatches.clear();
    c.held.markerCookie = 0;
    closeListening(c);
    c.talking.reset();
    c.sentSinceFlush = false;
    startReconnecting(c);
}

void markConnectFailed(Connection &c, int error)
{
    EzxErrnoKeeper keep;
    const QByteArray address = sessionAddress();
    // Something listens there, and hung up on us before its greeting.
    if (error == -EPIPE || error == -ECONNRESET) {
        qCWarning(lcQCop, "the session bus at %s refused the connection (%s); QCop messages go nowhere until it takes one",
                  address.constData(), std::strerror(-error));
        markAbsent(c, BusFault::Refused, address + ": " + std::strerror(-error));
        return;
    }
    const QByteArray reason = address.isEmpty() ? QByteArray("neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set")
                                                : connectFailure(address, error);
    qCWarning(lcQCop, "no session bus (%s); QCop messages go nowhere until it is there", reason.constData());
    markAbsent(c, BusFault::NoBus, reason);
}

bool markDisconnected(Connection &c, int error)
{
    EzxErrnoKeeper keep;
    qCWarning(lcQCop, "the session bus went away (%s); carrying on without it until it is back",
              std::strerror(-error));
    markAbsent(c, BusFault::Gone, std::strerror(-error));
    return false;
}

bool markNoReply(Connection &c)
{
    EzxErrnoKeeper keep;
    qCWarning(lcQCop, "the session bus leaves calls unanswered; carrying on without it until it answers");
    markAbsent(c, BusFault::NoAnswer, QByteArray());
    return false;
}

bool driveUntil(Connection &c, sd_bus *bus, const std::function<bool()> &done, Beside beside)
{
    const Driven driven = drive(bus, done, beside);
    if (driven.silent)
        return markNoReply(c);
    if (driven.error < 0)
        return markDisconnected(c, driven.error);
    return true;
}

// A call or a send that could not go out: on a connection that has ended, the bus
// went. Always false.
bool sendFailed(Connection &c, sd_bus *bus, int error)
{
    if (bus && sd_bus_is_open(bus) <= 0)
        markDisconnected(c, error < 0 ? error : -ENOTCONN);
    return false;
}

bool writeOut(Connection &c, sd_bus *bus)
{
    return driveUntil(c, bus, [bus] {
        uint64_t queued = 0;
        return sd_bus_get_n_queued_write(bus, &queued) < 0 || queued == 0;
    });
}

Outgoing busCall(sd_bus *bus, const char *interface, const char *member)
{
    sd_bus_message *m = nullptr;
    const int r = sd_bus_message_new_method_call(bus, &m, kBusService, kBusPath, interface, member);
    return {Message(r < 0 ? nullptr : m), std::min(r, 0)};
}

Outgoing callWithName(sd_bus *bus, const char *member, const QByteArray &arg)
{
    Outgoing call = busCall(bus, kBusInterface, member);
    if (call.error == 0)
        call.error = std::min(sd_bus_message_append(call.message.get(), "s", arg.constData()), 0);
    return call;
}

Outgoing requestName(sd_bus *bus, const QByteArray &name)
{
    Outgoing call = busCall(bus, kBusInterface, "RequestName");
    if (call.error == 0)
        call.error = std::min(sd_bus_message_append(call.message.get(), "su", name.constData(), 0u), 0);
    return call;
}

int callAsync(Connection &c, sd_bus *bus, const Outgoing &request, Pending &pending)
{
    sd_bus_slot *slot = nullptr;
    const int r = request.error < 0
                      ? request.error
                      : sd_bus_call_async(bus, &slot, request.message.get(), &onReply, &pending, 0);
    pending.slot.reset(slot);
    if (r < 0)
        sendFailed(c, bus, r);
    return std::min(r, 0);
}

// True once the bus itself has answered, whether yes or no.
bool awaitReply(Connection &c, sd_bus *bus, Pending &pending)
{
    if (!driveUntil(c, bus, [&pending] { return pending.answered(); }))
        return false;
    // The connection is open: the library gave up waiting, the bus did not say no.
    return !pending.madeUp() || markNoReply(c);
}

int installListening(Connection &c, Bus bus)
{
    const int fd = sd_bus_get_fd(bus.get());
    const int r = fd < 0 ? fd : sd_bus_add_filter(bus.get(), nullptr, &onIncoming, &c);
    if (r < 0)
        return r;
    c.listening = std::move(bus);
    c.health = {};
    c.incoming.readingPaused = false;
    if (c.loop && onLoopThread(c))
        c.loop->watchSocket(fd);
    return 0;
}

// The first time, both connections are opened at once: the talking one's greeting
// goes on while the first registration waits on the listening one, and costs no
// round trip of its own.
bool ensureListening(Connection &c)
{
    if (!c.opened) {
        c.opened = true;
        Bus bus;
        int r = QCopSdBus::openUserBus(bus);
        if (r >= 0)
            r = installListening(c, std::move(bus));
        if (r >= 0)
            r = openTalking(c);
        if (r < 0)
            markConnectFailed(c, r);
    }
    attachToLoop(c);
    return c.listening != nullptr;
}

bool ensureTalking(Connection &c)
{
    if (!ensureListening(c))
        return false;
    if (!c.talking) {
        if (const int r = openTalking(c); r < 0)
            markConnectFailed(c, r);
    }
    return c.talking != nullptr;
}

// One question of the bus's own interface with a string argument (or none), waited
// for on the talking connection.
bool callBus(Connection &c, const char *member, const QByteArray &arg, Pending &pending)
{
    if (!ensureTalking(c))
        return false;
    const Outgoing request = arg.isNull() ? busCall(c.talking.get(), kBusInterface, member)
                                          : callWithName(c.talking.get(), member, arg);
    return callAsync(c, c.talking.get(), request, pending) >= 0 && awaitReply(c, c.talking.get(), pending)
           && !pending.failed();
}

LoopSide::LoopSide() : m_reconnector(&takeOverConnection)
{
}

void LoopSide::watchSocket(int fd)
{
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &LoopSide::readable);
}

} // namespace Internal

using namespace Internal;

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
// few that D-Bus addresses leave unescaped.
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
    sd_bus *bus = c.listening.get();
    // Ended before the welcome: the bus would not have this process.
    if (!driveUntil(c, bus, [bus] { return sd_bus_is_ready(bus) != 0; }, {c.talking.get(), true})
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

} // namespace QCopBus
