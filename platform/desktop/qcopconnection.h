// SPDX-License-Identifier: MIT
#ifndef QCOPCONNECTION_H
#define QCOPCONNECTION_H

#include "qcopbus.h"
#include "qcopreconnector.h"
#include "qcopsdbus.h"
#include "qcoptuning.h"

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QPointer>
#include <QSocketNotifier>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <systemd/sd-bus.h>

// What QCopBus keeps for this process, in three parts, all under one mutex:
// - the connections and their health (qcopconnection.cpp), with the calls that wait
//   on them and what is sent and asked on the talking one (qcoptalking.cpp);
// - the bounded queue of what was read and not yet handed out (qcopincoming.cpp);
// - the match rules and names held, added again after a reconnection
//   (qcopregistrations.cpp).
//
// Invariants the code relies on, since a handler may re-enter (run a nested event
// loop, listen on more channels, send, quit):
// - The mutex is held by every public QCopBus function for its whole call (except
//   deliverPending() and drain(), which let it go around each hand-out) and by
//   LoopSide::readable(); it is not recursive, so nothing that holds it calls a
//   public function. sd_bus_process() runs on these connections only under it, so
//   the sd-bus callbacks (onIncoming, onRouted, onMarker, onLateMatch, onReply) run
//   under it too: they change this state and run no application code.
// - Application code (the delivery, afterRouted's calls, the reconnected handler)
//   runs with the mutex let go. deliverPending() takes one entry off the front of the
//   queue under the lock and hands it out after letting it go, keeping no position in
//   the queue across it; deliveryPosted is cleared before each hand-out, so that what
//   a handler's nested loop reads is handed out there.
// - The reconnected handler is called from takeOverConnection() on the loop's thread
//   once the rules and names are held again, before the loop can hand out what the
//   new connection reads: the delivery it posts waits for the loop.
// - The listening connection's socket is closed on the loop's thread once its
//   notifier is off; the notifier itself is deleted only after its slot, which may
//   be what closed it, has returned.
namespace QCopBus::Internal {

inline constexpr char kBusService[] = "org.freedesktop.DBus";
inline constexpr char kBusPath[] = "/org/freedesktop/DBus";
inline constexpr char kBusInterface[] = "org.freedesktop.DBus";
inline constexpr char kPeerInterface[] = "org.freedesktop.DBus.Peer";

using QCopSdBus::Bus;
using QCopSdBus::Message;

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

public Q_SLOTS:
    void readable();
    void deliver() { deliverPending(); }

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
    QCopReconnector m_reconnector;
};

// What was read and not yet handed out, with its bounds (qcopincoming.cpp).
struct IncomingQueue
{
    QHash<QByteArray, int> watched;
    std::deque<Incoming> queue;
    qint64 queuedBytes = 0;
    qint64 droppedCount = 0;
    qint64 droppedBytes = 0;
    bool deliveryPosted = false;
    bool readingPaused = false;
    std::deque<Routed> routed; // afterRouted's round trips, in the order they went out
    Deliver deliver = nullptr;
};

// What this process holds on the bus (qcopregistrations.cpp).
struct HeldRegistrations
{
    // In the order they were added, to be added so again after a reconnection.
    QList<QByteArray> rules;
    QList<QByteArray> names;
    void (*reconnected)() = nullptr;
    // Registrations made without reading the listening connection: the rules whose
    // answers are still to come, by cookie, and the marker that tells the talking
    // connection the bus has handled them.
    QHash<uint64_t, QByteArray> lateMatches;
    QByteArray listeningName;
    uint64_t markerCookie = 0;
    bool markerSeen = false;
};

struct Connection
{
    QMutex mutex;
    Bus listening;
    Bus talking;
    bool opened = false; // the first attempt was made
    BusHealth health;
    bool sentSinceFlush = false;
    QPointer<LoopSide> loop;
    IncomingQueue incoming;
    HeldRegistrations held;

    bool absent() const { return health.fault != BusFault::None; }
};

Connection &connection();
bool onLoopThread(const Connection &c);

// --- the bus counted absent (qcopconnection.cpp) --------------------------------

// Both connections closed, the reconnector started; the health says why.
void markAbsent(Connection &c, BusFault fault, const QByteArray &reason);
// The connection ended (error: the negative errno); warns once. Always false.
bool markDisconnected(Connection &c, int error);
// A call left without any sign of life for kSilence; warns once. Always false.
bool markNoReply(Connection &c);

// --- driving a connection (qcopconnection.cpp) ----------------------------------

// The other connection, while a call waits on one: driven along (through its greeting,
// say), or only watched for its end, which is seen without reading what waits there.
struct Beside
{
    sd_bus *bus = nullptr;
    bool driven = false;
};

// Processes the connection until done() holds; false once the bus counts as absent,
// after markDisconnected() or markNoReply().
bool driveUntil(Connection &c, sd_bus *bus, const std::function<bool()> &done, Beside beside = {});
// A call or a send that could not go out: on a connection that has ended, the bus
// went. Always false.
bool sendFailed(Connection &c, sd_bus *bus, int error);
// Until everything queued on the connection is written; false once the bus is absent.
bool writeOut(Connection &c, sd_bus *bus);

// A call waited for; its reply stays with it.
struct Pending
{
    QCopSdBus::Slot slot;
    Message reply;

    // Never moved: the call's callback holds its address.
    Pending() = default;
    Pending(const Pending &) = delete;
    Pending &operator=(const Pending &) = delete;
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

// A message made to be sent, or the negative errno of why it could not be made.
struct Outgoing
{
    Message message;
    int error = 0;
};

// A method call of the bus (kBusService at kBusPath) on interface.
Outgoing busCall(sd_bus *bus, const char *interface, const char *member);
// A call of the bus's own interface with one string argument.
Outgoing callWithName(sd_bus *bus, const char *member, const QByteArray &arg);
// RequestName with the flags 0: no replacing, queueing allowed.
Outgoing requestName(sd_bus *bus, const QByteArray &name);
// Sends request, its reply to come into pending; the negative errno when it cannot
// go out (see sendFailed()).
int callAsync(Connection &c, sd_bus *bus, const Outgoing &request, Pending &pending);
// True once the bus itself has answered, whether yes or no.
bool awaitReply(Connection &c, sd_bus *bus, Pending &pending);

// --- connecting (qcopconnection.cpp) --------------------------------------------

// Takes bus as the listening connection, reading through the filter and watched by
// the loop; the negative errno, the bus closed, when it cannot. The caller warns.
int installListening(Connection &c, Bus bus);
// Counts the bus absent after a connection could not be opened or set up (error:
// the negative errno), with a warning that says why.
void markConnectFailed(Connection &c, int error);
// Connects on first use; whether the listening connection is there.
bool ensureListening(Connection &c);
// Likewise, with the talking connection too.
bool ensureTalking(Connection &c);
// One question of the bus's own interface with a string argument (or none), waited
// for on the talking connection.
bool callBus(Connection &c, const char *member, const QByteArray &arg, Pending &pending);

// --- the incoming queue (qcopincoming.cpp) --------------------------------------

bool overSoftBound(const Connection &c);
void postDelivery(Connection &c);
// In its turn after what was read before it; it costs the queue nothing.
void enqueueCall(Connection &c, std::function<void()> then);
// The connection ends: what it would have routed before the round trips is lost
// with it, and they are as good as back.
void releaseRouted(Connection &c);
// The listening connection's filter: every message it reads passes here first.
int onIncoming(sd_bus_message *m, void *userdata, sd_bus_error *);

// --- registrations (qcopregistrations.cpp) --------------------------------------

// The talking connection's filter, which sees the marker after a registration.
int onMarker(sd_bus_message *m, void *userdata, sd_bus_error *);
// Takes a connection the reconnector had welcomed as the listening one, restores
// every registration, then tells the reconnected handler.
void takeOverConnection(Bus bus);

} // namespace QCopBus::Internal

#endif
