// SPDX-License-Identifier: MIT
#ifndef QCOPBUS_H
#define QCOPBUS_H

#include <QByteArray>
#include <QList>

#include <functional>
#include <optional>

// This process's connections to the session bus, shared by every QCop operation of
// the process.
//
// Two connections, opened together: one listens (match rules, registrations,
// incoming messages), the other talks (sends and questions). Each keeps the order of
// what goes out on it, and a question on the talking one is asked after whatever the
// listening one has heard was routed, so its answer is never older than that. A question so never
// has to read its way through the messages waiting for this process: they stay at
// the bus, which holds them for it.
//
// Incoming messages are read by the application's event loop and handed out there,
// in the order they arrived. While the loop does not run, they wait at the bus, so
// a busy or blocked application neither loses them nor grows. A registration is
// sent on the listening connection and known to be handled from a marker it sends
// after it to the talking one, so it does not read what waits either; only giving
// a name up reads through it, as it must (what the bus routed before is owed), and
// keeps what it reads, within a bound, for the loop to hand out.
//
// No bus to connect to, a connection the bus drops, or a call it leaves without any
// sign of life for QCopTuning::kSilence: the bus counts as absent until it is back. The
// connections are then closed, so that a hung bus that wakes up finds nothing of
// this process left on it, and the event loop connects again in the background,
// ever less often (QCopReconnector), adding the match rules and registrations again in their order.
namespace QCopBus {

using Deliver = void (*)(const QByteArray &channel, const QByteArray &message, const QByteArray &data);

// Where messages for watched channels are handed out, on the application's thread.
void setDelivery(Deliver deliver);

// Called on the application's thread once a connection made again holds every
// match rule and registration as before, and before any message it brings is
// handed out.
void setReconnected(void (*handler)());

enum class BusFault { None, NoBus, NoAnswer, Refused, Gone };
struct BusHealth
{
    BusFault fault = BusFault::None;
    QByteArray reason; // the underlying error, when there is one
};
// Where the session bus is looked for, as sd-bus looks: empty when nothing says.
QByteArray sessionAddress();
// Why connecting to address failed with the negative errno error, in a few words: a
// malformed address named as such, else the address and the error.
QByteArray connectFailure(const QByteArray &address, int error);

// Connects on first use, waiting (within the silence deadline) for the bus's
// welcome; None while the bus is present. While it is absent, why the latest
// attempt to connect failed. Asked on the application's thread.
BusHealth health();

// Connects on first use; false while the bus counts as absent.
bool isPresent();

// The bus's own methods, each waiting for its answer; nothing when the bus is absent
// or refused the question.
std::optional<bool> nameHasOwner(const QByteArray &name);
std::optional<QList<QByteArray>> listNames();
std::optional<quint32> connectionPid(const QByteArray &name);

// Adds a match rule and, unless name is empty, stands in the queue for the name
// (RequestName with no flags); both are in place once this returns. A rule the bus
// refuses later is reported then, and every QCop message taken instead. Both are
// kept for a connection made again; without a bus, or with one that goes away
// meanwhile, they are only kept (later), never refused.
struct Listening
{
    bool matched = false;
    bool named = false;
    bool later = false;
    QByteArray error; // why the bus refused either
};
Listening listen(const QByteArray &rule, const QByteArray &name);
// Gives the name up, waiting for the answer: what the bus routed here before it is
// read by then. The rule goes without waiting. Either may be empty.
void unlisten(const QByteArray &rule, const QByteArray &name);

// Messages on these channels are handed out; all others are dropped as they are read.
void watch(const QByteArray &channel, bool on);

// Sends one QCop message and returns once it is written to the bus; false, with a
// warning, when it was not: no bus form for the text, no bus, or too large for it.
bool emitMessage(const QByteArray &channel, const QByteArray &message, const QByteArray &data);

// Returns once the bus has handled everything this process sent (one round trip,
// and only if something was sent since the last time).
void flush();

// Calls then on the application's thread once everything the bus routed to the
// listening connection before now has been handed out: one round trip on that
// connection, never waited for. Without a connection, or when it ends first, then
// comes in its turn after what was read.
void afterRouted(std::function<void()> then);

// Hands out every message read so far, at once, on the application's thread.
void deliverPending();

// Reads everything the bus has routed to the listening connection up to now (one
// round trip) and hands it out, a bound's worth at a time: for a process about to end.
void drain();

} // namespace QCopBus

#endif
