// SPDX-License-Identifier: MIT
// Four senders queueing 400 messages each, truly at once, with their receiver absent,
// running, or quitting and starting again meanwhile, against the same four sending
// one after another: the time until all have sent, the messages dropped (the goal is
// none) and the longest single send, "NAME: R x baseline, D of N dropped, worst
// single send W ms". Then ZMsg::send to a registered channel, which holds the spool
// file's lock until the bus has routed the message, against what such a send needs
// at the least: the question to the bus and the signal.
#include "appchannel.h"
#include "ZMsg.h"
#include "qcopchannel.h"
#include "qcopspoolfile.h"
#include "qcopwire.h"
#include "testsupport.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>

#include <cstdio>
#include <map>
#include <string>
#include <systemd/sd-bus.h>

using namespace TestSupport;

namespace {

const int kSenders = 4;
const int kEach = 400;

enum class Receiver { Absent, Running, Restarting };

struct Tally
{
    std::vector<double> seconds;
    int dropped = 0;
    int sent = 0;
    qint64 worstUs = 0;
};
std::map<std::string, Tally> g_tallies;
int g_serial = 0;

std::unique_ptr<Child> startReceiver(const QByteArray &name)
{
    auto app = std::make_unique<Child>(QStringLiteral(EXAMPLE_BIN), QStringList{"--name", QString::fromLatin1(name)});
    app->waitForLine(QStringLiteral("listening on ") + QString::fromLatin1(AppChannel::ofName(name)));
    return app;
}

void stopReceiver(std::unique_ptr<Child> &app, const QByteArray &channel)
{
    if (!app)
        return;
    QCopChannel::send(channel, "quickQuit()", QByteArray());
    app->finish(20000);
    app.reset();
}

// Sends once every sender is ready, all at once or one after another; the time from
// the first word to the last sender's end, and what each sender says of its messages.
void round(benchmark::State &state, const char *name, Receiver receiver, bool atOnce)
{
    const QByteArray appName = "spoolbench" + QByteArray::number(::getpid()) + '-' + QByteArray::number(++g_serial);
    const QByteArray channel = AppChannel::ofName(appName);
    std::unique_ptr<Child> app;
    if (receiver == Receiver::Running)
        app = startReceiver(appName);
    std::vector<std::unique_ptr<Child>> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.push_back(std::make_unique<Child>(QStringLiteral(SPOOL_FLOOD_BIN),
                                                  QStringList{QString::fromLatin1(channel), QString::number(i),
                                                              QString::number(kEach)}));
    // Each waits for its word; written out here, not whenever an event loop would.
    QElapsedTimer timer;
    timer.start();
    for (auto &sender : senders) {
        sender->process().write("go\n");
        sender->process().waitForBytesWritten(10000);
        if (!atOnce)
            sender->finish(60000);
    }
    const auto done = [&] {
        QCoreApplication::processEvents();
        return std::all_of(senders.begin(), senders.end(),
                           [](auto &sender) { return sender->process().state() == QProcess::NotRunning; });
    };
    const QDeadlineTimer deadline(60000);
    while (receiver == Receiver::Restarting && !done() && !deadline.hasExpired()) {
        app = startReceiver(appName);
        stopReceiver(app, channel);
    }
    for (auto &sender : senders)
        sender->finish(60000);
    state.SetIterationTime(double(timer.nsecsElapsed()) / 1e9);
    stopReceiver(app, channel);

    Tally &tally = g_tallies[name];
    tally.seconds.push_back(double(timer.nsecsElapsed()) / 1e9);
    for (auto &sender : senders) {
        for (const QString &line : sender->lines()) {
            tally.dropped += line.endsWith(QLatin1String(" dropped"));
            tally.sent += line.endsWith(QLatin1String(" sent")) || line.endsWith(QLatin1String(" spooled"));
            if (line.startsWith(QLatin1String("done ")))
                tally.worstUs = qMax(tally.worstUs, line.mid(5).toLongLong());
        }
    }
    QFile::remove(QString::fromLatin1(QCopSpoolFile::pathFor(channel)));
}

void Sequential(benchmark::State &state)
{
    for (auto _ : state)
        round(state, "Sequential", Receiver::Absent, false);
}

void AtOnceAbsent(benchmark::State &state)
{
    for (auto _ : state)
        round(state, "AtOnceAbsent", Receiver::Absent, true);
}

void AtOnceRunning(benchmark::State &state)
{
    for (auto _ : state)
        round(state, "AtOnceRunning", Receiver::Running, true);
}

void AtOnceRestarting(benchmark::State &state)
{
    for (auto _ : state)
        round(state, "AtOnceRestarting", Receiver::Restarting, true);
}

// --- a send to a registered channel -------------------------------------------

struct Registered
{
    QByteArray channel;
    std::unique_ptr<QProcess> listener;
    sd_bus *bus = nullptr; // the baseline's own connection, on the same D-Bus library
};
Registered *g_registered = nullptr;

void RegisteredSend(benchmark::State &state)
{
    for (auto _ : state) {
        ZMsg message(g_registered->channel, "ReturnToIdle(int)", false);
        message << qint32(-5000);
        message.send();
        if (message.outcome() != ZMsg::Sent) {
            state.SkipWithError("not sent");
            break;
        }
    }
}

// The question whether anyone listens, and the signal, written out.
void RegisteredSendBaseline(benchmark::State &state)
{
    QByteArray data;
    QDataStream(&data, QIODevice::WriteOnly) << qint32(-5000);
    const QByteArray name = QCopWire::registrationName(g_registered->channel);
    sd_bus *bus = g_registered->bus;
    for (auto _ : state) {
        sd_bus_message *reply = nullptr;
        int owned = 0;
        sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                           nullptr, &reply, "s", name.constData());
        sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        sd_bus_message *m = nullptr;
        sd_bus_message_new_signal(bus, &m, QCopWire::path, QCopWire::interface, QCopWire::member);
        sd_bus_message_append(m, "ss", g_registered->channel.constData(), "ReturnToIdle(int)");
        sd_bus_message_append_array(m, 'y', data.constData(), size_t(data.size()));
        if (owned)
            sd_bus_send(bus, m, nullptr);
        sd_bus_message_unref(m);
        sd_bus_flush(bus);
    }
}

class ComparingReporter : public benchmark::ConsoleReporter
{
public:
    ComparingReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }

    void compare(const char *label, const char *name, const char *baseline)
    {
        const double a = medians[name];
        const double b = medians[baseline];
        std::printf("%s: %.2f x baseline\n", label, b > 0 ? a / b : 0.0);
    }

    std::map<std::string, double> medians;
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void compare(const char *label, const std::string &name, const std::string &baseline)
{
    const Tally &a = g_tallies[name];
    const double base = median(g_tallies[baseline].seconds);
    std::printf("%s: %.2f x baseline, %d of %d dropped (%d rounds), worst single send %.1f ms\n", label,
                base > 0 ? median(a.seconds) / base : 0.0, a.dropped, a.dropped + a.sent, int(a.seconds.size()),
                double(a.worstUs) / 1000);
}

} // namespace

BENCHMARK(Sequential)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AtOnceAbsent)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AtOnceRunning)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AtOnceRestarting)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(RegisteredSendBaseline)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(RegisteredSend)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    PrivateBus bus;
    if (!bus.start())
        return 1;
    QCoreApplication app(argc, argv);
    // A listener on an application channel, which ZMsg finds registered; what it
    // prints goes nowhere.
    Registered registered;
    registered.channel = AppChannel::ofName("spoolbench" + QByteArray::number(::getpid()) + "-registered");
    registered.listener = std::make_unique<QProcess>();
    registered.listener->setStandardOutputFile(QProcess::nullDevice());
    registered.listener->start(QStringLiteral(QCOP_BIN), {QStringLiteral("listen"), QString::fromLatin1(registered.channel)});
    if (!waitRegistered(registered.channel) || sd_bus_open_user(&registered.bus) < 0) {
        std::fprintf(stderr, "spool-bench: set-up failed\n");
        return 1;
    }
    g_registered = &registered;

    ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    const Tally &sequential = g_tallies["Sequential"];
    std::printf("4 x 400 sequential: %d of %d dropped\n", sequential.dropped, sequential.dropped + sequential.sent);
    compare("4 x 400 queued at once, receiver absent", "AtOnceAbsent", "Sequential");
    compare("4 x 400 queued at once, receiver running", "AtOnceRunning", "Sequential");
    compare("4 x 400 queued at once, receiver restarting", "AtOnceRestarting", "Sequential");
    reporter.compare("ZMsg::send to a registered channel, routed before the lock goes", "RegisteredSend",
                     "RegisteredSendBaseline");

    registered.listener->terminate();
    registered.listener->waitForFinished(10000);
    sd_bus_flush_close_unref(registered.bus);
    QFile::remove(QString::fromLatin1(QCopSpoolFile::pathFor(registered.channel)));
    benchmark::Shutdown();
    return 0;
}
