// SPDX-License-Identifier: MIT
// Each case runs beside a baseline written bare, in the same run with the
// repetitions interleaved; the last lines compare their medians: "NAME: R x baseline".
//
// EZX_BENCH_PROCESSES=N first starts idle processes until /proc holds N of them,
// for the scan's cost per entry at that size.
#include "appchannel.h"
#include "ZMsg.h"
#include "qcopchannel.h"
#include "qcopspoolbatch.h"
#include "qcopspoolfile.h"
#include "qcopspoolrecord.h"
#include "qcopwire.h"
#include "testsupport.h"
#include "velmaron.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

extern char **environ;

namespace {

struct Fixture
{
    QTemporaryDir dir;
    Velmaron *launcher = nullptr;
    int procEntries = 0;
    std::vector<pid_t> idlers;
    QByteArray spoolChannel;
    QByteArray baselineSpool;
    pid_t listenerPid = -1;
    int listenerOut = -1;
    QByteArray deliveryChannel;
    QString programFolder;
    // The baselines' own connection: the same D-Bus library, driven bare.
    sd_bus *bus = nullptr;
};
Fixture *fx = nullptr;

int countProcEntries()
{
    int count = 0;
    DIR *dir = ::opendir("/proc");
    while (const dirent *entry = dir ? ::readdir(dir) : nullptr)
        count += entry->d_name[0] >= '0' && entry->d_name[0] <= '9';
    if (dir)
        ::closedir(dir);
    return count;
}

pid_t spawn(const char *path, char *const argv[], int outFd = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

double seconds()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// The next line on fd that contains what, within the deadline.
bool awaitLine(int fd, const char *what, int timeoutMs)
{
    QByteArray line;
    const double end = seconds() + timeoutMs / 1000.0;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int left = int((end - seconds()) * 1000);
        if (left <= 0 || ::poll(&p, 1, left) <= 0)
            return false;
        char c;
        while (::read(fd, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.contains(what))
                return true;
            line.clear();
            pollfd more{fd, POLLIN, 0};
            if (::poll(&more, 1, 0) <= 0)
                break;
        }
    }
}

// --- scan -------------------------------------------------------------------

void Scan(benchmark::State &state)
{
    for (auto _ : state)
        fx->launcher->buildProcList();
    state.counters["entries"] = fx->procEntries;
}

// What pgrep -f does for every process: read its command line.
void ScanBaseline(benchmark::State &state)
{
    char buffer[1024];
    for (auto _ : state) {
        DIR *dir = ::opendir("/proc");
        while (const dirent *entry = ::readdir(dir)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            char path[300];
            std::snprintf(path, sizeof path, "/proc/%s/cmdline", entry->d_name);
            const int fd = ::open(path, O_RDONLY);
            if (fd < 0)
                continue;
            benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer - 1));
            ::close(fd);
        }
        ::closedir(dir);
    }
    state.counters["entries"] = fx->procEntries;
}

// --- spool ------------------------------------------------------------------

void Spool(benchmark::State &state)
{
    for (auto _ : state) {
        ZMsg message(fx->spoolChannel, "ReturnToIdle(int)", false);
        message << qint32(-5000);
        message.send();
    }
    ::unlink(QCopSpoolFile::pathFor(fx->spoolChannel).constData());
}

// The same system calls, and the one question to the bus that an exact answer costs.
void SpoolBaseline(benchmark::State &state)
{
    QByteArray data;
    QDataStream(&data, QIODevice::WriteOnly) << qint32(-5000);
    const QByteArray record = TestSupport::spoolRecord(fx->spoolChannel, "ReturnToIdle(int)", data);
    const QByteArray name = QCopWire::registrationName(fx->spoolChannel);
    for (auto _ : state) {
        const int fd = ::open(fx->baselineSpool.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        struct stat st;
        ::fstat(fd, &st);
        ::flock(fd, LOCK_SH | LOCK_NB);
        // The path still names the file locked: a safe sender's one more look.
        ::lstat(fx->baselineSpool.constData(), &st);
        int owned = 0;
        sd_bus_message *reply = nullptr;
        sd_bus_call_method(fx->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", nullptr, &reply, "s", name.constData());
        sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        if (!owned)
            benchmark::DoNotOptimize(::write(fd, record.constData(), size_t(record.size())));
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    ::unlink(fx->baselineSpool.constData());
}

// --- receiving what was spooled ---------------------------------------------

const int kSpooledRecords = 1000;

QByteArray spooledFile(const QByteArray &channel)
{
    QByteArray file;
    for (qint32 i = 0; i < kSpooledRecords; ++i) {
        QByteArray data;
        QDataStream(&data, QIODevice::WriteOnly) << i << qint32(-5000);
        file += TestSupport::spoolRecord(channel, "flood(int,int)", data);
    }
    return file;
}

// What an application starting on its named channel does with its spool file, once
// it has registered: read it under the lock, hand every record to its listeners,
// then cut what it handed out under the lock again.
void ReceiveSpooled(benchmark::State &state)
{
    const QByteArray channel = AppChannel::ofName("benchreceive" + QByteArray::number(::getpid()));
    const QString path = QString::fromLatin1(QCopSpoolFile::pathFor(channel));
    const QByteArray bytes = spooledFile(channel);
    QCopChannel listener(channel);
    int handed = 0;
    QObject::connect(&listener, &QCopChannel::received, [&handed] { ++handed; });
    for (auto _ : state) {
        state.PauseTiming();
        TestSupport::writeFile(path, bytes);
        state.ResumeTiming();
        QCopSpool::Batch batch;
        qint64 readTo = 0;
        {
            QCopSpoolFile spool;
            spool.openToTake(QFile::encodeName(path), QCopSpoolFile::IfMissing::ReturnMissing, 1000,
                             QCopSpoolFile::Access::Read);
            readTo = spool.read(channel, 0, qint64(64) << 20, [&batch](const QCopSpool::Record &record) { batch.add(record); });
        }
        for (int i = 0; i < batch.size(); ++i)
            QCopChannel::sendLocally(channel, batch.message(i), batch.data(i));
        QCopSpoolFile spool;
        spool.openToTake(QFile::encodeName(path), QCopSpoolFile::IfMissing::ReturnMissing, 1000);
        spool.cutFront(readTo);
    }
    if (handed != kSpooledRecords * int(state.iterations()))
        state.SkipWithError("not every record was handed out");
    QFile::remove(path);
}

void ReceiveSpooledBaseline(benchmark::State &state)
{
    const QString path = QStringLiteral("/tmp/qcop-msg-benchreceive-baseline%1").arg(::getpid());
    const QByteArray bytes = spooledFile(AppChannel::ofName("benchreceive"));
    for (auto _ : state) {
        state.PauseTiming();
        TestSupport::writeFile(path, bytes);
        state.ResumeTiming();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        QDataStream in(&file);
        while (!in.atEnd()) {
            char *channel = nullptr;
            char *message = nullptr;
            QByteArray data;
            in >> channel >> message >> data;
            benchmark::DoNotOptimize(data);
            delete[] channel;
            delete[] message;
        }
    }
    QFile::remove(path);
}

// --- delivery ---------------------------------------------------------------

bool readLine(int fd)
{
    char c;
    while (::read(fd, &c, 1) == 1) {
        if (c == '\n')
            return true;
    }
    return false;
}

// One message to a listener in another process, until it has printed it.
void Delivery(benchmark::State &state)
{
    for (auto _ : state) {
        QCopChannel::send(fx->deliveryChannel, "ping()", QByteArray());
        if (!readLine(fx->listenerOut)) {
            state.SkipWithError("the listener went away");
            break;
        }
    }
}

void DeliveryBaseline(benchmark::State &state)
{
    for (auto _ : state) {
        sd_bus_message *reply = nullptr;
        sd_bus_call_method(fx->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Peer",
                           "Ping", nullptr, &reply, "");
        sd_bus_message_unref(reply);
    }
}

// --- time to raise ----------------------------------------------------------

// An application to raise, running for one case only (the scans must find nobody to
// hand over to), whose output tells when raise() reached it.
struct Target
{
    pid_t pid = -1;
    int out = -1;
};

Target startTarget(const QString &path)
{
    int pipefd[2];
    if (::pipe(pipefd) != 0)
        return {};
    QByteArray program = path.toLocal8Bit();
    char *const argv[] = {program.data(), nullptr};
    Target target{spawn(program.constData(), argv, pipefd[1]), pipefd[0]};
    ::close(pipefd[1]);
    if (target.pid <= 0 || !awaitLine(target.out, "listening on", 10000))
        target.pid = -1;
    return target;
}

void stopTarget(const Target &target)
{
    if (target.pid > 0) {
        ::kill(target.pid, SIGTERM);
        ::waitpid(target.pid, nullptr, 0);
        TestSupport::waitRegistered(AppChannel::ofPid(target.pid), false);
    }
    ::close(target.out);
}

// From starting the program until the application has received raise().
void timeToRaise(benchmark::State &state, const QString &targetPath, const std::function<QList<QByteArray>(pid_t)> &command)
{
    const Target target = startTarget(targetPath);
    if (target.pid <= 0) {
        state.SkipWithError("the application to raise did not start");
        return;
    }
    QList<QByteArray> args = command(target.pid);
    std::vector<char *> argv;
    for (QByteArray &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    double peakKb = 0;
    for (auto _ : state) {
        const double start = seconds();
        const pid_t pid = spawn(argv[0], argv.data());
        const bool raised = pid > 0 && awaitLine(target.out, " raise()", 10000);
        state.SetIterationTime(seconds() - start);
        int status = 0;
        struct rusage usage;
        if (!raised || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the program did not raise the application and end cleanly");
            break;
        }
        peakKb = std::max(peakKb, double(usage.ru_maxrss));
    }
    state.counters["peak_kb"] = peakKb;
    stopTarget(target);
}

// The launcher's start-up up to the raise: the application object, the scan, the
// idle request spooled for the absent kvm, raise().
void TimeToRaise(benchmark::State &state)
{
    const QString program = fx->programFolder + QStringLiteral("/velmaron");
    timeToRaise(state, fx->dir.filePath(QStringLiteral("dazadavod")),
                [&program](pid_t) { return QList<QByteArray>{program.toLocal8Bit()}; });
}

void TimeToRaiseBaseline(benchmark::State &state)
{
    timeToRaise(state, QStringLiteral(EXAMPLE_BIN),
                [](pid_t pid) { return QList<QByteArray>{BARE_RAISE_BIN, QByteArray::number(pid)}; });
}

// --- comparisons ------------------------------------------------------------

struct Median
{
    double time = 0;
    double peakKb = 0;
    double entries = 0;
};

class ComparingReporter : public benchmark::ConsoleReporter
{
public:
    ComparingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.aggregate_name != "median")
                continue;
            Median &m = medians[run.run_name.function_name];
            m.time = run.GetAdjustedRealTime();
            if (const auto peak = run.counters.find("peak_kb"); peak != run.counters.end())
                m.peakKb = peak->second.value;
            if (const auto entries = run.counters.find("entries"); entries != run.counters.end())
                m.entries = entries->second.value;
        }
    }

    void compare(const char *label, const char *name, const char *baseline, bool memory = false)
    {
        const auto a = medians.find(name);
        const auto b = medians.find(baseline);
        if (a == medians.end() || b == medians.end())
            return;
        const double x = memory ? a->second.peakKb : a->second.time;
        const double y = memory ? b->second.peakKb : b->second.time;
        std::printf("%s: %.2f x baseline\n", label, y > 0 ? x / y : 0.0);
    }

    // What a case adds to its baseline, for cases timed in milliseconds.
    void added(const char *label, const char *name, const char *baseline)
    {
        const auto a = medians.find(name);
        const auto b = medians.find(baseline);
        if (a == medians.end() || b == medians.end() || b->second.time <= 0)
            return;
        std::printf("%s: %.2f x baseline, %+.2f ms\n", label, a->second.time / b->second.time,
                    a->second.time - b->second.time);
    }

    // The scan's cost per /proc entry, ours and the baseline's, at this many entries.
    void perEntry(const char *name, const char *baseline)
    {
        const auto a = medians.find(name);
        const auto b = medians.find(baseline);
        if (a == medians.end() || b == medians.end() || a->second.entries <= 0)
            return;
        // Times are in the unit of the case, ns here.
        std::printf("scan per entry at %.0f entries: %.0f ns, baseline %.0f ns\n", a->second.entries,
                    a->second.time / a->second.entries, b->second.time / b->second.entries);
    }

    std::map<std::string, Median> medians;
};

bool setUp(Fixture &f)
{
    if (!f.dir.isValid() || sd_bus_open_user(&f.bus) < 0)
        return false;
    // The launcher's start-up runs this folder's run.sh and a busybox that does nothing.
    const QString bin = f.dir.filePath(QStringLiteral("bin"));
    f.programFolder = f.dir.filePath(QStringLiteral("program"));
    QDir().mkpath(bin);
    QDir().mkpath(f.programFolder);
    // busybox is a native program; one that ends at once stands in for it.
    QFile::link(QStringLiteral(QUICK_EXIT_BIN), bin + QStringLiteral("/busybox"));
    TestSupport::writeFile(f.programFolder + QStringLiteral("/run.sh"), "");
    QFile::link(QStringLiteral(VELMARON_BIN), f.programFolder + QStringLiteral("/velmaron"));
    QFile::link(QStringLiteral(EXAMPLE_BIN), f.dir.filePath(QStringLiteral("dazadavod")));
    qputenv("PATH", bin.toLocal8Bit() + ':' + qgetenv("PATH"));

    char *savedArgv0 = ZApplication::instance()->argv()[0];
    QByteArray launchPath = (f.programFolder + QStringLiteral("/velmaron")).toLocal8Bit();
    ZApplication::instance()->argv()[0] = launchPath.data();
    f.launcher = new Velmaron(nullptr, nullptr, 0);
    ZApplication::instance()->argv()[0] = savedArgv0;

    f.spoolChannel = AppChannel::ofName("bench" + QByteArray::number(::getpid()));
    // In /tmp beside the real spool files, so that both pay the same for the path.
    f.baselineSpool = "/tmp/qcop-msg-bench-baseline" + QByteArray::number(::getpid());

    // A listener in another process.
    f.deliveryChannel = "Bench/delivery/" + QByteArray::number(::getpid());
    int pipefd[2];
    if (::pipe(pipefd) != 0)
        return false;
    char qcop[] = QCOP_BIN, listen[] = "listen";
    char *const listenArgv[] = {qcop, listen, f.deliveryChannel.data(), nullptr};
    f.listenerPid = spawn(qcop, listenArgv, pipefd[1]);
    ::close(pipefd[1]);
    f.listenerOut = pipefd[0];
    return f.listenerPid > 0 && TestSupport::waitRegistered(f.deliveryChannel);
}

// Idle processes until /proc holds the number asked for.
void populate(Fixture &f, int entries)
{
    char program[] = IDLE_BIN;
    char *const argv[] = {program, nullptr};
    for (int have = countProcEntries(); have < entries; ++have) {
        const pid_t pid = spawn(program, argv);
        if (pid <= 0)
            break;
        f.idlers.push_back(pid);
    }
    f.procEntries = countProcEntries();
}

void tearDown(Fixture &f)
{
    for (pid_t pid : f.idlers)
        ::kill(pid, SIGKILL);
    for (pid_t pid : f.idlers)
        ::waitpid(pid, nullptr, 0);
    ::kill(f.listenerPid, SIGTERM);
    ::waitpid(f.listenerPid, nullptr, 0);
    delete f.launcher;
    sd_bus_flush_close_unref(f.bus);
}

} // namespace

BENCHMARK(ScanBaseline)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(Scan)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(SpoolBaseline)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(Spool)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(ReceiveSpooledBaseline)->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReceiveSpooled)->Repetitions(7)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(DeliveryBaseline)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(Delivery)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(TimeToRaiseBaseline)->Repetitions(25)->Iterations(8)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(TimeToRaise)->Repetitions(25)->Iterations(8)->ReportAggregatesOnly(true)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    TestSupport::PrivateBus bus;
    if (!bus.start())
        return 1;
    const bool kvmSpoolExisted = QFileInfo::exists(QStringLiteral("/tmp/qcop-msg-kvm"));
    ZApplication app(argc, argv);
    Fixture fixture;
    fx = &fixture;
    if (!setUp(fixture)) {
        std::fprintf(stderr, "velmaron-bench: set-up failed\n");
        return 1;
    }
    populate(fixture, qEnvironmentVariableIntValue("EZX_BENCH_PROCESSES"));
    ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.compare("scan", "Scan", "ScanBaseline");
    reporter.perEntry("Scan", "ScanBaseline");
    reporter.compare("spool: ZMsg::send to an absent channel", "Spool", "SpoolBaseline");
    reporter.compare("receiving 1,000 spooled records", "ReceiveSpooled", "ReceiveSpooledBaseline");
    reporter.compare("delivery", "Delivery", "DeliveryBaseline");
    reporter.compare("launch", "Launch", "LaunchBaseline");
    reporter.compare("launch holding 1,000 descriptors", "LaunchHoldingDescriptors", "LaunchHoldingDescriptorsBaseline");
    reporter.added("ezx-exec on a terminal, relaying a pty of its own", "EzxExecOnTerminal", "EzxExecOnTerminalBaseline");
    reporter.compare("time to raise", "TimeToRaise", "TimeToRaiseBaseline");
    reporter.compare("start-up memory", "TimeToRaise", "TimeToRaiseBaseline", true);
    std::fflush(stdout);

    tearDown(fixture);
    if (!kvmSpoolExisted)
        QFile::remove(QStringLiteral("/tmp/qcop-msg-kvm"));
    benchmark::Shutdown();
    return 0;
}
