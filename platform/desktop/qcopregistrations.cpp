// SPDX-License-Identifier: MIT
// The match rules and names this process holds on the bus: added and requested,
// given up, and restored in their order on a connection made again.
#include "qcopconnection.h"

#include "ezxerrnokeeper.h"
#include "ezxlogging.h"
#include "qcopwire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <utility>

namespace QCopBus {
namespace Internal {

namespace {

// --- adding rules and requesting names ----------------------------------------

// Sends every AddMatch and then every RequestName before any answer is awaited: the
// bus handles them in order, so each rule is in place before anyone can see a name.
struct Batch
{
    std::deque<Pending> matches;
    std::deque<Pending> names;
    int error = 0; // why one could not be sent
};

// Done: the bus answered, yes or no. Failed: a call could not be made, the bus
// still there. BusGone: the bus counts as absent now, and what was asked is kept.
enum class Registering { Done, Failed, BusGone };

// Done once the bus has answered every one of them, yes or no.
Registering sendAddMatchesAndRequestNames(Connection &c, const QList<QByteArray> &rules,
                                          const QList<QByteArray> &names, Batch &batch)
{
    sd_bus *bus = c.listening.get();
    for (const QByteArray &rule : rules) {
        batch.error = callAsync(c, bus, callWithName(bus, "AddMatch", rule), batch.matches.emplace_back());
        if (batch.error < 0)
            return c.listening ? Registering::Failed : Registering::BusGone;
    }
    for (const QByteArray &name : names) {
        batch.error = callAsync(c, bus, requestName(bus, name), batch.names.emplace_back());
        if (batch.error < 0)
            return c.listening ? Registering::Failed : Registering::BusGone;
    }
    const auto answered = [](const Pending &p) { return p.answered(); };
    const auto madeUp = [](const Pending &p) { return p.madeUp(); };
    if (!driveUntil(
            c, c.listening.get(),
            [&] {
                return std::all_of(batch.matches.begin(), batch.matches.end(), answered)
                       && std::all_of(batch.names.begin(), batch.names.end(), answered);
            },
            {c.talking.get(), true}))
        return Registering::BusGone;
    // The connection is open: the library gave up waiting, the bus did not say no.
    if (std::any_of(batch.matches.begin(), batch.matches.end(), madeUp)
        || std::any_of(batch.names.begin(), batch.names.end(), madeUp)) {
        markNoReply(c);
        return Registering::BusGone;
    }
    return Registering::Done;
}

// RequestName's answers, as the bus numbers them.
enum RequestNameReply : uint32_t { PrimaryOwner = 1, InQueue = 2, Exists = 3, AlreadyOwner = 4 };

// Whether RequestName left this connection holding the name or queued for it.
bool holdsName(const Pending &naming)
{
    uint32_t answer = 0;
    return !naming.failed() && sd_bus_message_read(naming.reply.get(), "u", &answer) > 0
           && (answer == PrimaryOwner || answer == InQueue || answer == AlreadyOwner);
}

// --- registering without reading the listening connection ---------------------

bool addMatchLater(Connection &c, const QByteArray &rule);

// A refused rule comes to light when the loop reads its answer: from then on the
// process takes every QCop message, which it narrows down to its channels as it reads.
int onLateMatch(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto &c = *static_cast<Connection *>(userdata);
    uint64_t cookie = 0;
    sd_bus_message_get_reply_cookie(m, &cookie);
    const QByteArray rule = c.held.lateMatches.take(cookie);
    // Made up for a connection that ended: the rule is kept, and added again with
    // the next one.
    if (!sd_bus_message_is_method_error(m, nullptr) || Pending::isMadeUp(m)
        || sd_bus_is_open(sd_bus_message_get_bus(m)) <= 0)
        return 1;
    const sd_bus_error *error = sd_bus_message_get_error(m);
    qCWarning(lcQCop, "the bus refused the match rule %s (%s); taking every message instead", rule.constData(),
              error && error->message ? error->message : "no reason given");
    const QByteArray all = QCopWire::matchRuleForAll();
    if (rule != all && !c.held.rules.contains(all) && addMatchLater(c, all))
        c.held.rules.append(all);
    return 1;
}

bool addMatchLater(Connection &c, const QByteArray &rule)
{
    const Outgoing m = callWithName(c.listening.get(), "AddMatch", rule);
    // A floating call: the bus owns it, and the loop reads its answer.
    const int r =
        m.error < 0 ? m.error : sd_bus_call_async(c.listening.get(), nullptr, m.message.get(), &onLateMatch, &c, 0);
    if (r < 0)
        return sendFailed(c, c.listening.get(), r);
    uint64_t cookie = 0;
    sd_bus_message_get_cookie(m.message.get(), &cookie);
    c.held.lateMatches.insert(cookie, rule);
    return true;
}

bool sendNoReplyExpected(Connection &c, sd_bus *bus, const Outgoing &m, uint64_t *cookie = nullptr)
{
    int r = m.error < 0 ? m.error : sd_bus_message_set_expect_reply(m.message.get(), 0);
    if (r >= 0)
        r = sd_bus_send(bus, m.message.get(), cookie);
    return r >= 0 || sendFailed(c, bus, r);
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

// Whether the bus still has this unique name: a connection of this process that
// ended while its requests were handled holds nothing, and is the bus gone, not a
// refusal.
bool stillConnected(Connection &c, const QByteArray &unique)
{
    Pending pending;
    int owned = 0;
    if (!callBus(c, "NameHasOwner", unique, pending) || sd_bus_message_read(pending.reply.get(), "b", &owned) < 0)
        return false;
    return owned != 0 || markDisconnected(c, -ECONNRESET);
}

std::optional<QList<QByteArray>> queuedOwners(Connection &c, const QByteArray &name)
{
    Pending pending;
    if (callAsync(c, c.talking.get(), callWithName(c.talking.get(), "ListQueuedOwners", name), pending) < 0
        || !awaitReply(c, c.talking.get(), pending))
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
Registering addMatchAndRequestName(Connection &c, const QByteArray &rule, const QByteArray &name, Listening &result)
{
    if (!ensureTalking(c))
        return Registering::BusGone;
    const std::optional<QByteArray> listener = uniqueName(c, c.listening.get());
    const std::optional<QByteArray> talker = listener ? uniqueName(c, c.talking.get()) : std::nullopt;
    if (!talker)
        return Registering::BusGone;
    c.held.listeningName = *listener;
    sd_bus_message *marker = nullptr;
    if (sd_bus_message_new_method_call(c.listening.get(), &marker, talker->constData(), "/", kPeerInterface, "Ping")
        < 0)
        return Registering::Failed;
    const Outgoing ownedMarker{Message(marker), 0};
    c.held.markerSeen = false;
    if ((!rule.isEmpty() && !addMatchLater(c, rule))
        || (!name.isEmpty() && !sendNoReplyExpected(c, c.listening.get(), requestName(c.listening.get(), name)))
        || !sendNoReplyExpected(c, c.listening.get(), ownedMarker, &c.held.markerCookie))
        return c.listening ? Registering::Failed : Registering::BusGone;
    uint64_t queued = 0;
    // Three small messages are written at once; only a full socket leaves any behind.
    if (sd_bus_get_n_queued_write(c.listening.get(), &queued) >= 0 && queued > 0 && !writeOut(c, c.listening.get()))
        return Registering::BusGone;
    // A listening connection that ends meanwhile sends no marker: its end is watched.
    const bool handled = driveUntil(c, c.talking.get(), [&c] { return c.held.markerSeen; }, {c.listening.get(), false});
    c.held.markerCookie = 0;
    if (!handled)
        return Registering::BusGone;
    result.matched = !rule.isEmpty();
    if (name.isEmpty())
        return Registering::Done;
    const std::optional<QList<QByteArray>> owners = queuedOwners(c, name);
    if (!owners)
        return Registering::BusGone;
    result.named = owners->contains(*listener);
    if (!result.named && !stillConnected(c, *listener))
        return Registering::BusGone;
    if (!result.named)
        result.error = "refused";
    return Registering::Done;
}

// The process's first registration, before any rule brings messages: its replies
// are awaited on the listening connection, which holds nothing else yet.
Registering addFirstMatchAndRequestName(Connection &c, const QList<QByteArray> &rules, const QList<QByteArray> &names,
                                        Listening &result)
{
    Batch batch;
    if (const Registering sent = sendAddMatchesAndRequestNames(c, rules, names, batch); sent != Registering::Done)
        return sent;
    result.matched = !rules.isEmpty() && !batch.matches.front().failed();
    result.named = !names.isEmpty() && holdsName(batch.names.front());
    if (!rules.isEmpty() && !result.matched)
        result.error = batch.matches.front().error();
    else if (!names.isEmpty() && !result.named)
        result.error = batch.names.front().failed() ? batch.names.front().error() : QByteArray("refused");
    return Registering::Done;
}

// After a reconnection: everything held before, in its order. How many of the names
// the bus gave it again; nothing when the connection has gone again meanwhile.
std::optional<qsizetype> restoreRegistrations(Connection &c)
{
    Batch batch;
    switch (sendAddMatchesAndRequestNames(c, c.held.rules, c.held.names, batch)) {
    case Registering::Done:
        break;
    case Registering::BusGone:
        return std::nullopt;
    case Registering::Failed: {
        EzxErrnoKeeper keep;
        qCWarning(lcQCop, "cannot ask the session bus for the registrations again (%s); trying again later",
                  std::strerror(-batch.error));
        markAbsent(c, BusFault::Gone, std::strerror(-batch.error));
        return std::nullopt;
    }
    }
    for (qsizetype i = 0; i < c.held.rules.size(); ++i) {
        if (batch.matches[size_t(i)].failed())
            qCWarning(lcQCop, "the bus refused the match rule %s again (%s)", c.held.rules.at(i).constData(),
                      batch.matches[size_t(i)].error().constData());
    }
    qsizetype held = 0;
    for (qsizetype i = 0; i < c.held.names.size(); ++i) {
        if (holdsName(batch.names[size_t(i)]))
            ++held;
        else
            qCWarning(lcQCop, "cannot register %s again: %s", c.held.names.at(i).constData(),
                      batch.names[size_t(i)].error().constData());
    }
    return held;
}

} // namespace

// The marker comes from the listening connection after its requests. The bus
// handles one connection's messages in order, so once it has passed the marker on,
// it has handled the requests; and nothing else waits on the talking connection.
int onMarker(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto &c = *static_cast<Connection *>(userdata);
    uint64_t cookie = 0;
    if (c.held.markerCookie == 0 || !sd_bus_message_is_method_call(m, kPeerInterface, "Ping")
        || sd_bus_message_get_cookie(m, &cookie) < 0 || cookie != c.held.markerCookie
        || c.held.listeningName != (sd_bus_message_get_sender(m) ?: ""))
        return 0;
    c.held.markerSeen = true;
    return 1;
}

void takeOverConnection(Bus bus)
{
    Connection &c = connection();
    void (*reconnected)() = nullptr;
    {
        QMutexLocker lock(&c.mutex);
        if (c.listening) {
            bus.reset(); // under the lock, as everything done to a connection
            return;
        }
        if (const int r = installListening(c, std::move(bus)); r < 0) {
            markConnectFailed(c, r);
            return;
        }
        const std::optional<qsizetype> held = restoreRegistrations(c);
        if (!held)
            return;
        if (*held == c.held.names.size())
            qCWarning(lcQCop, "the session bus is back; %lld registration%s taken up again", qlonglong(*held),
                      *held == 1 ? "" : "s");
        else
            qCWarning(lcQCop, "the session bus is back; %lld of %lld registrations taken up again", qlonglong(*held),
                      qlonglong(c.held.names.size()));
        reconnected = c.held.reconnected;
    }
    // Called from here, before the loop can hand out what the new connection reads.
    if (reconnected)
        reconnected();
}

} // namespace Internal

using namespace Internal;

void setReconnected(void (*handler)())
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    c.held.reconnected = handler;
}

Listening listen(const QByteArray &rule, const QByteArray &name)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    Listening result;
    const QList<QByteArray> rules = rule.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{rule};
    const QList<QByteArray> names = name.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{name};
    if (!ensureListening(c)) {
        // Added when the bus is back.
        c.held.rules += rules;
        c.held.names += names;
        result.later = true;
        result.error = "no session bus";
        return result;
    }
    // Before the first rule nothing but answers comes on the listening connection:
    // awaiting them there reads no backlog, and overlaps the bus's welcome.
    const Registering outcome = c.held.rules.isEmpty() ? addFirstMatchAndRequestName(c, rules, names, result)
                                                       : addMatchAndRequestName(c, rule, name, result);
    switch (outcome) {
    case Registering::Done:
        if (result.matched)
            c.held.rules += rules;
        if (result.named)
            c.held.names += names;
        break;
    case Registering::BusGone:
        // Added when the bus is back.
        c.held.rules += rules;
        c.held.names += names;
        result.later = true;
        result.error = "no session bus";
        break;
    case Registering::Failed:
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
        c.held.names.removeOne(name);
    if (!rule.isEmpty())
        c.held.rules.removeOne(rule);
    if (!c.listening)
        return;
    if (!name.isEmpty()) {
        Pending pending;
        if (callAsync(c, c.listening.get(), callWithName(c.listening.get(), "ReleaseName", name), pending) >= 0
            && !awaitReply(c, c.listening.get(), pending))
            return;
    }
    if (!rule.isEmpty()) {
        const Outgoing removeMatch = callWithName(c.listening.get(), "RemoveMatch", rule);
        if (removeMatch.error == 0)
            sd_bus_send(c.listening.get(), removeMatch.message.get(), nullptr); // no answer is wanted
        writeOut(c, c.listening.get());
    }
}

} // namespace QCopBus
