// SPDX-License-Identifier: MIT
// The transport under faults, each figure beside a baseline measured in the same run,
// repetitions interleaved; medians of each:
//   - peak memory of a listener that receives 20 messages of 5 MB while its handler
//     makes a bus call (a question, a registration), beside one whose loop runs
//     free; as a multiple of the largest message;
//   - how long after a bus crash and restart a running listener is registered
//     again, beside how long a listener started on the new bus takes to register.
#include "qcopchannel.h"
#include "qcopwire.h"
#include "testsupport.h"

#include <algorithm>
#include <cstdio>
#include <systemd/sd-bus.h>
#include <time.h>

namespace {

constexpr int kRepetitions = 7;
constexpr int kFloodCount = 20;
constexpr qsizetype kFloodBytes = 5000000;

double seconds()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

qint64 statusKb(qint64 pid, const char *field)
{
    const QByteArray status = TestSupport::readFile(QStringLiteral("/proc/%1/status").arg(pid));
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Peak memory over what the listener had when ready, in units of one message.
// call: the handler's message that blocks and then calls the bus, or empty.
double floodPeak(const QByteArray &call, int serial)
{
    const bool callFromHandler = !call.isEmpty();
    const QByteArray channel = "Bench/flood/" + QByteArray::number(serial);
    const QByteArray asked = "Bench/asked/" + QByteArray::number(serial);
    TestSupport::Child listener(QStringLiteral(COUNT_LISTENER_BIN), {QString::fromLatin1(channel), QString::fromLatin1(asked)});
    if (listener.lines(1).value(0) != QLatin1String("listening"))
        return -1;
    const qint64 readyKb = statusKb(listener.pid(), "VmRSS:");
    int expected = 1;
    if (callFromHandler) {
        QCopChannel::send(channel, call);
        if (listener.lines(2).size() < 2)
            return -1;
        expected += 2;
    }
    const QByteArray data(kFloodBytes, 'x');
    for (int i = 0; i < kFloodCount; ++i)
        QCopChannel::send(channel, "Flood()", data);
    if (callFromHandler)
        listener.process().write("go\n");
    expected += kFloodCount;
    if (listener.lines(expected, 60000).size() < expected)
        return -1;
    const qint64 peakKb = statusKb(listener.pid(), "VmHWM:");
    listener.kill();
    return double(peakKb - readyKb) * 1000 / double(kFloodBytes);
}

bool registeredOnAFreshConnection(const QByteArray &name)
{
    sd_bus *bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return false;
    int owned = 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    const bool asked = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "NameHasOwner", &error, &reply, "s", name.constData())
                           >= 0
                       && sd_bus_message_read(reply, "b", &owned) >= 0;
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return asked && owned;
}

// Seconds from the new daemon's start until the channel is registered.
double untilRegistered(const QByteArray &channel, double since)
{
    const QByteArray name = QCopWire::registrationName(channel);
    while (seconds() - since < 20) {
        if (registeredOnAFreshConnection(name))
            return seconds() - since;
        QTest::qWait(2);
    }
    return -1;
}

// A listener running when the bus crashed, or one started on the new bus.
double registeredAfterRestart(TestSupport::PrivateBus &bus, bool running, int serial)
{
    const QByteArray channel = "Bench/return/" + QByteArray::number(serial);
    std::unique_ptr<TestSupport::Child> listener;
    if (running) {
        listener = std::make_unique<TestSupport::Child>(QStringLiteral(COUNT_LISTENER_BIN), QStringList{QString::fromLatin1(channel)});
        if (listener->lines(1).value(0) != QLatin1String("listening"))
            return -1;
    }
    if (!bus.restart())
        return -1;
    const double start = seconds();
    if (!running)
        listener = std::make_unique<TestSupport::Child>(QStringLiteral(COUNT_LISTENER_BIN), QStringList{QString::fromLatin1(channel)});
    const double took = untilRegistered(channel, start);
    // This process is back too before the next case sends.
    const QByteArray own = ZApplication::instance()->applicationChannel();
    return QTest::qWaitFor([&own] { return QCopChannel::isRegistered(own); }, 20000) ? took : -1;
}

void report(const char *label, const std::vector<double> &ours, const std::vector<double> &baseline, const char *unit)
{
    const double a = median(ours);
    const double b = median(baseline);
    std::printf("%s: %.2f %s, baseline %.2f %s: %.2f x baseline\n", label, a, unit, b, unit, b > 0 ? a / b : 0.0);
}

} // namespace

int main(int argc, char **argv)
{
    TestSupport::PrivateBus bus;
    if (!bus.start())
        return 1;
    ZApplication app(argc, argv);
    std::vector<double> peakDuringQuestion, peakDuringRegistration, peakFree, returning, fresh;
    const QByteArray calls[] = {QByteArray(), "blockThenAsk()", "blockThenListen()"};
    std::vector<double> *peaks[] = {&peakFree, &peakDuringQuestion, &peakDuringRegistration};
    for (int i = 0; i < kRepetitions; ++i) {
        // Rotating which goes first, so that a drift favours none.
        const bool callFirst = i % 2 == 0;
        for (int k = 0; k < 3; ++k) {
            const int which = (i + k) % 3;
            peaks[which]->push_back(floodPeak(calls[which], 3 * i + which));
        }
        for (const bool running : {callFirst, !callFirst})
            (running ? returning : fresh).push_back(registeredAfterRestart(bus, running, 2 * i + running) * 1000);
    }
    report("listener peak over 20 x 5 MB with a question from its handler, in messages", peakDuringQuestion, peakFree,
           "x 5 MB");
    report("listener peak over 20 x 5 MB with a registration from its handler, in messages", peakDuringRegistration,
           peakFree, "x 5 MB");
    report("registered again after the bus came back", returning, fresh, "ms");
    std::fflush(stdout);
    return 0;
}
