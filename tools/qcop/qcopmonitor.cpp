// SPDX-License-Identifier: MIT
#include "qcopmonitor.h"

#include "qcopargs.h"
#include "qcopcommand.h"
#include "qcoppeers.h"
#include "qcopquote.h"
#include "qcoptoolbus.h"
#include "qcoptypes.h"
#include "qcopwire.h"

#include <QMap>

#include <cstdio>
#include <deque>
#include <cstring>
#include <ctime>
#include <fnmatch.h>
#include <systemd/sd-bus.h>
#include <time.h>

namespace QCopMonitor {

namespace {

using QCopQuote::Sink;

const char kDriver[] = "org.freedesktop.DBus";

void write(const Sink &out, const QByteArray &text)
{
    out(text.constData(), text.size());
}

const Sink &stdoutSink()
{
    static const Sink sink = [](const char *bytes, qsizetype size) { std::fwrite(bytes, 1, size_t(size), stdout); };
    return sink;
}

void endLine()
{
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int fail(const QByteArray &text)
{
    std::fprintf(stderr, "qcop: %s\n", text.constData());
    return QCopCommand::Failed;
}

// Local time to the millisecond: HH:MM:SS.mmm, or in full for JSON.
QByteArray now(bool full)
{
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    ::localtime_r(&ts.tv_sec, &local);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, full ? "%Y-%m-%dT%H:%M:%S" : "%H:%M:%S", &local);
    return QByteArray(text, qsizetype(n)) + '.' + QByteArray::number(ts.tv_nsec / 1000000).rightJustified(3, '0');
}

// Channels and signatures arrive as D-Bus strings; one beyond Latin-1 is shown in its
// UTF-8 bytes, which no channel of the toolkit could be.
QByteArray latin1Of(const char *utf8)
{
    return QCopWire::fromBusString(utf8).value_or(QByteArray(utf8));
}

// One thing the monitor saw, kept until the peers it names are known: printed in the
// order seen, with the time it was seen.
struct Event
{
    enum Kind { Message, Owner };
    Kind kind;
    QByteArray time;
    QByteArray peer; // the sender; for an owner change, the one who takes or gave up
    const char *what; // registered, passed or released
    QByteArray channel;
    QByteArray signature;
    QByteArray data;
};

struct Monitor
{
    QCopPeers &peers;
    QList<QByteArray> patterns;
    bool json;
    std::deque<Event> waiting;

    bool wanted(const QByteArray &channel) const
    {
        if (patterns.isEmpty())
            return true;
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const QByteArray &p) { return ::fnmatch(p.constData(), channel.constData(), 0) == 0; });
    }

    void see(Event event)
    {
        event.time = now(json);
        peers.request(event.peer);
        waiting.push_back(std::move(event));
    }

    // Prints what is ready, in order: an event waits for its peer's answer (at most
    // the question's second), and those after it wait for it.
    void printReady()
    {
        while (!waiting.empty() && peers.settled(waiting.front().peer)) {
            const Event event = std::move(waiting.front());
            waiting.pop_front();
            print(event);
        }
    }

    void head(const Event &event, const char *name)
    {
        const Sink &out = stdoutSink();
        const QCopPeers::Peer peer = peers.of(event.peer);
        if (json) {
            write(out, "{\"time\":\"" + event.time + "\",\"event\":\"" + name + "\",\"peer\":");
            QCopPeers::writeJson(out, peer);
        } else {
            write(out, event.time + ' ' + name + ' ');
            QCopPeers::writeText(out, peer);
        }
    }

    void print(const Event &event)
    {
        const Sink &out = stdoutSink();
        head(event, event.kind == Event::Message ? "message" : event.what);
        if (json) {
            write(out, ",\"channel\":");
            QCopTypes::writeJsonLatin1(out, event.channel);
            if (event.kind == Event::Message) {
                write(out, ",\"signature\":");
                QCopTypes::writeJsonLatin1(out, event.signature);
                write(out, ",");
                QCopArgs::writeJsonArgs(out, event.signature, event.data);
            }
            write(out, "}");
        } else if (event.kind == Event::Message) {
            write(out, " ");
            QCopArgs::writeLine(out, event.channel, event.signature, event.data);
        } else {
            write(out, " ");
            QCopQuote::writeToken(out, event.channel);
        }
        endLine();
    }
};

void onQCopMessage(Monitor &monitor, sd_bus_message *m)
{
    if (!sd_bus_message_has_signature(m, QCopWire::signature))
        return;
    const char *channel = nullptr;
    const char *signature = nullptr;
    const void *bytes = nullptr;
    size_t size = 0;
    if (sd_bus_message_read(m, "ss", &channel, &signature) < 0 || sd_bus_message_read_array(m, 'y', &bytes, &size) < 0)
        return;
    const QByteArray name = latin1Of(channel);
    if (!monitor.wanted(name))
        return;
    const char *sender = sd_bus_message_get_sender(m);
    monitor.see({Event::Message, QByteArray(), sender ? QByteArray(sender) : QByteArray(), nullptr, name,
                 latin1Of(signature), QByteArray(bytes ? static_cast<const char *>(bytes) : "", qsizetype(size))});
}

// The head of a name's queue changed: taken, given up, or passed on.
void onOwnerChanged(Monitor &monitor, sd_bus_message *m)
{
    const char *name = nullptr;
    const char *oldOwner = nullptr;
    const char *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0)
        return;
    // A new connection: asked about at once, while its process is surely there, so
    // that a sender that sends once and ends is still named.
    if (name[0] == ':' && *oldOwner == '\0') {
        monitor.peers.request(name);
        return;
    }
    const std::optional<QByteArray> channel = QCopWire::channelOf(name);
    if (!channel || !monitor.wanted(*channel))
        return;
    const bool taken = *newOwner != '\0';
    const char *what = !taken ? "released" : *oldOwner == '\0' ? "registered" : "passed";
    monitor.see({Event::Owner, QByteArray(), QByteArray(taken ? newOwner : oldOwner), what, *channel, QByteArray(),
                 QByteArray()});
}

// Every message the connection reads: handled here, so that nothing is ever
// answered (a monitor that sends is cut off).
int onMessage(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    Monitor &monitor = *static_cast<Monitor *>(userdata);
    if (sd_bus_message_is_signal(m, QCopWire::interface, QCopWire::member)
        && std::strcmp(sd_bus_message_get_path(m) ?: "", QCopWire::path) == 0)
        onQCopMessage(monitor, m);
    else if (sd_bus_message_is_signal(m, kDriver, "NameOwnerChanged")
             && std::strcmp(sd_bus_message_get_sender(m) ?: "", kDriver) == 0)
        onOwnerChanged(monitor, m);
    return 1;
}

QList<QByteArray> rules()
{
    return {QCopWire::matchRuleForAll(),
            QByteArray("type='signal',sender='") + kDriver + "',interface='" + kDriver
                + "',member='NameOwnerChanged'"};
}

} // namespace

int monitor(const QList<QByteArray> &patterns, bool json)
{
    // Two connections: one that only watches, and one to ask who a sender is.
    QCopToolBus ask;
    if (!ask.ok())
        return fail(QCopToolBus::describe(ask.health()));
    QCopToolBus watch;
    if (!watch.ok())
        return fail(QCopToolBus::describe(watch.health()));
    QCopPeers peers(ask);
    // Its first question is the slowest: asked now, so that the first sender is not
    // gone before its own is answered.
    (void)ask.pidOf(QByteArray(kDriver));
    Monitor state{peers, patterns, json, {}};
    sd_bus_slot *slot = nullptr;
    if (sd_bus_add_filter(watch.handle(), &slot, &onMessage, &state) < 0)
        return fail("cannot watch the session bus");
    QByteArray why;
    if (!watch.becomeMonitor(rules(), &why)) {
        if (!watch.ok())
            return fail(QCopToolBus::describe(watch.health()));
        // Broadcast signals reach any connection that asks for them.
        std::fprintf(stderr, "qcop: the bus makes no monitor (%s): watching through match rules\n", why.constData());
        for (const QByteArray &rule : rules()) {
            if (!watch.addMatch(rule, &why))
                return fail(watch.ok() ? "the session bus refused a match rule: " + why
                                       : QCopToolBus::describe(watch.health()));
        }
    }
    // On standard error, so that the lines stay alone on standard output.
    std::fputs("qcop: monitoring\n", stderr);
    std::fflush(stderr);
    // Everything that has come in on either connection, then what is ready of it.
    while (watch.processReady() && ask.processReady()) {
        state.printReady();
        QCopToolBus::waitForEither(watch, ask);
    }
    sd_bus_slot_unref(slot);
    return fail(QCopToolBus::describe(watch.ok() ? ask.health() : watch.health()));
}

int channels(bool json)
{
    QCopToolBus bus;
    const std::optional<QList<QByteArray>> names = bus.listNames();
    if (!names)
        return fail(bus.ok() ? QByteArray("the session bus will not list its names") : QCopToolBus::describe(bus.health()));
    QMap<QByteArray, QByteArray> registered; // channel -> its name, sorted by channel
    for (const QByteArray &name : *names) {
        if (const std::optional<QByteArray> channel = QCopWire::channelOf(name))
            registered.insert(*channel, name);
    }
    QCopPeers peers(bus);
    const Sink &out = stdoutSink();
    for (auto it = registered.cbegin(); it != registered.cend(); ++it) {
        // Released since the list was taken: nothing to show.
        const QList<QByteArray> queue = bus.listQueuedOwners(it.value()).value_or(QList<QByteArray>());
        if (queue.isEmpty())
            continue;
        if (json) {
            write(out, "{\"channel\":");
            QCopTypes::writeJsonLatin1(out, it.key());
            write(out, ",\"holders\":[");
        } else {
            QCopQuote::writeToken(out, it.key());
        }
        for (qsizetype i = 0; i < queue.size(); ++i) {
            if (json) {
                if (i > 0)
                    write(out, ",");
                QCopPeers::writeJson(out, peers.of(queue.at(i)));
            } else {
                write(out, " ");
                QCopPeers::writeText(out, peers.of(queue.at(i)));
            }
        }
        if (json)
            write(out, "]}");
        endLine();
    }
    return bus.ok() ? QCopCommand::Ok : fail(QCopToolBus::describe(bus.health()));
}

} // namespace QCopMonitor
