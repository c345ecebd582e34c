#ifndef QCOPBUS_H
#define QCOPBUS_H

#include <QByteArray>
#include <QList>

#include <optional>

// This process's one connection to the session bus, shared by every QCop operation
// of the process: one connection keeps the order of what the process sends, and
// brings the bus's answers in order with the messages that came before them.
//
// Incoming messages are read by the application's event loop and handed out there,
// in the order they arrived. While the loop does not run, they wait at the bus,
// which holds them for this process, so a busy or blocked application neither loses
// them nor grows. A call waits on the connection itself, from whatever thread makes
// it; what arrives meanwhile is kept, within a bound, for the loop to hand out.
//
// No bus to connect to, a connection the bus drops, or a call it leaves without any
// answer for about a second: the bus counts as absent for the rest of the process.
// The connection is then closed, so that a hung bus that wakes up finds nothing of
// this process left on it.
namespace QCopBus {

using Deliver = void (*)(const QByteArray &channel, const QByteArray &message, const QByteArray &data);

// Where messages for watched channels are handed out, on the application's thread.
void setDelivery(Deliver deliver);

// Connects on first use; false once the bus counts as absent.
bool isPresent();

// The bus's own methods, each waiting for its answer; nothing when the bus is absent
// or refused the question.
std::optional<bool> nameHasOwner(const QByteArray &name);
std::optional<QList<QByteArray>> listNames();
std::optional<quint32> connectionPid(const QByteArray &name);

// Adds a match rule and, unless name is empty, stands in the queue for the name
// (RequestName with no flags), in one round trip.
struct Listening
{
    bool matched = false;
    bool named = false;
    QByteArray error; // why the bus refused either
};
Listening listen(const QByteArray &rule, const QByteArray &name);
// Gives the name up, waiting for the answer: what the bus routed here before it is
// read by then. The rule goes without waiting. Either may be empty.
void unlisten(const QByteArray &rule, const QByteArray &name);

// Messages on these channels are handed out; all others are dropped as they are read.
void watch(const QByteArray &channel, bool on);

// Sends one QCop message and returns once it is written to the bus; false when it
// could not be (no bus form for the text, no bus, too large).
bool emitMessage(const QByteArray &channel, const QByteArray &message, const QByteArray &data);

// Returns once the bus has handled everything this process sent (one round trip,
// and only if something was sent since the last time).
void flush();

// Hands out every message read so far, at once, on the application's thread.
void deliverPending();

} // namespace QCopBus

#endif
