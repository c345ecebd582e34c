// SPDX-License-Identifier: MIT
// Four senders queueing 100 messages each at once, with their receiver absent,
// running, or quitting and starting again meanwhile, against the same four sending
// one after another: the share of messages dropped (the goal is none) and the time
// until all have sent, "NAME: R x baseline, D of 400 dropped".
#include "appchannel.h"
#include "qcopchannel.h"
#include "qcopspoolfile.h"
#include "testsupport.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>

#include <cstdio>
#include <map>
#include <string>

using namespace TestSupport;

namespace {

const int kSenders = 4;
const int kEach = 100;

enum class Receiver { Absent, Running, Restarting };

struct Tally
{
    std::vector<double> seconds;
    int dropped = 0;
    int sent = 0;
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
    QElapsedTimer timer;
    timer.start();
    for (auto &sender : senders) {
        sender->process().write("go\n");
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
    std::printf("%s: %.2f x baseline, %d of %d dropped (all rounds)\n", label, base > 0 ? median(a.seconds) / base : 0.0, a.dropped,
                a.dropped + a.sent);
}

} // namespace

BENCHMARK(Sequential)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AtOnceAbsent)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AtOnceRunning)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(AtOnceRestarting)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    PrivateBus bus;
    if (!bus.start())
        return 1;
    QCoreApplication app(argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\n");
    const Tally &sequential = g_tallies["Sequential"];
    std::printf("4 x 100 sequential: %d of %d dropped\n", sequential.dropped, sequential.dropped + sequential.sent);
    compare("4 x 100 queued at once, receiver absent", "AtOnceAbsent", "Sequential");
    compare("4 x 100 queued at once, receiver running", "AtOnceRunning", "Sequential");
    compare("4 x 100 queued at once, receiver restarting", "AtOnceRestarting", "Sequential");
    benchmark::Shutdown();
    return 0;
}
