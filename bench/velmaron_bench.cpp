// Each case runs beside a baseline written bare, in the same run; the last lines
// compare their medians: "NAME: R x baseline".
#include "ZMsg.h"
#include "exec.h"
#include "qcopchannel.h"
#include "testsupport.h"
#include "velmaron.h"

#include <benchmark/benchmark.h>

#include <QDBusConnection>
#include <QDBusMessage>

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

struct Fixture
{
    QTemporaryDir dir;
    Velmaron *launcher = nullptr;
    int procEntries = 0;
    QByteArray spoolChannel;
    QByteArray baselineSpool;
    pid_t listenerPid = -1;
    int listenerOut = -1;
    QByteArray deliveryChannel;
    QString programFolder;
};
Fixture *fx = nullptr;

QList<int> procPids()
{
    QList<int> pids;
    DIR *dir = ::opendir("/proc");
    while (const dirent *entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
            pids.append(std::atoi(entry->d_name));
    }
    if (dir)
        ::closedir(dir);
    return pids;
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
}

void ScanRegistryQuestion(benchmark::State &state)
{
    QList<QByteArray> channels;
    for (int pid : procPids())
        channels.append("EZX/Application/" + QByteArray::number(pid));
    for (auto _ : state) {
        for (const QByteArray &channel : channels)
            benchmark::DoNotOptimize(QCopChannel::isRegistered(channel));
    }
}

// --- spool ------------------------------------------------------------------

void Spool(benchmark::State &state)
{
    for (auto _ : state) {
        ZMsg message(fx->spoolChannel, "ReturnToIdle(int)", false);
        message << qint32(-5000);
        message.send();
    }
    ::unlink(ZMsg::spoolFileName(fx->spoolChannel).constData());
}

void SpoolBaseline(benchmark::State &state)
{
    QByteArray data;
    QDataStream(&data, QIODevice::WriteOnly) << qint32(-5000);
    const QByteArray record = ZMsg::spoolRecord(fx->spoolChannel, "ReturnToIdle(int)", data);
    for (auto _ : state) {
        const int fd = ::open(fx->baselineSpool.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        ::flock(fd, LOCK_EX | LOCK_NB);
        struct stat st;
        ::fstat(fd, &st);
        benchmark::DoNotOptimize(::write(fd, record.constData(), size_t(record.size())));
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    ::unlink(fx->baselineSpool.constData());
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
    const QDBusMessage ping = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    for (auto _ : state)
        benchmark::DoNotOptimize(QDBusConnection::sessionBus().call(ping));
}

// --- launch -----------------------------------------------------------------

void Launch(benchmark::State &state)
{
    sysexec launcher;
    // As root the child takes the application identity; otherwise it keeps ours.
    const bool root = ::geteuid() == 0;
    const int gid = root ? launcher.ezxGid() : int(::getgid());
    const int uid = root ? launcher.ezxUid() : int(::getuid());
    for (auto _ : state) {
        const int pid = launcher.doExec(QStringLiteral(QUICK_EXIT_BIN), gid, uid, {}, {});
        ::waitpid(pid, nullptr, 0);
    }
}

void LaunchBaseline(benchmark::State &state)
{
    char program[] = QUICK_EXIT_BIN;
    char *const argv[] = {program, nullptr};
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execv(program, argv);
            ::_exit(127);
        }
        ::waitpid(pid, nullptr, 0);
    }
}

// --- start-up ---------------------------------------------------------------

void timeProgram(benchmark::State &state, const QByteArray &path)
{
    QByteArray program = path;
    char *const argv[] = {program.data(), nullptr};
    double peakKb = 0;
    for (auto _ : state) {
        const pid_t pid = spawn(program.constData(), argv);
        int status = 0;
        struct rusage usage;
        if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the program did not run to a clean end");
            break;
        }
        peakKb = std::max(peakKb, double(usage.ru_maxrss));
    }
    state.counters["peak_kb"] = peakKb;
}

// The whole hand-over: scan, raise the running application, script, kill, exit.
pid_t startApplication(Fixture &f);
void stopApplication(pid_t pid);

void StartUp(benchmark::State &state)
{
    const pid_t app = startApplication(*fx);
    if (app <= 0) {
        state.SkipWithError("the application to hand over to did not start");
        return;
    }
    timeProgram(state, (fx->programFolder + QStringLiteral("/velmaron")).toLocal8Bit());
    stopApplication(app);
}

void StartUpBaseline(benchmark::State &state)
{
    timeProgram(state, BARE_START_BIN);
}

// --- comparisons ------------------------------------------------------------

struct Median
{
    double time = 0;
    double peakKb = 0;
};

class ComparingReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.aggregate_name != "median")
                continue;
            Median &m = medians[run.run_name.function_name];
            m.time = run.GetAdjustedRealTime();
            const auto peak = run.counters.find("peak_kb");
            if (peak != run.counters.end())
                m.peakKb = peak->second.value;
        }
    }

    void compare(const char *label, const char *name, const char *baseline, bool memory = false)
    {
        const auto a = medians.find(name);
        const auto b = medians.find(baseline);
        if (a == medians.end() || b == medians.end()) {
            std::printf("%s: not measured\n", label);
            return;
        }
        const double x = memory ? a->second.peakKb : a->second.time;
        const double y = memory ? b->second.peakKb : b->second.time;
        std::printf("%s: %.2f x baseline\n", label, y > 0 ? x / y : 0.0);
    }

    std::map<std::string, Median> medians;
};

bool setUp(Fixture &f)
{
    if (!f.dir.isValid())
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
    qputenv("PATH", bin.toLocal8Bit() + ':' + qgetenv("PATH"));

    char *savedArgv0 = ZApplication::instance()->argv()[0];
    QByteArray launchPath = (f.programFolder + QStringLiteral("/velmaron")).toLocal8Bit();
    ZApplication::instance()->argv()[0] = launchPath.data();
    f.launcher = new Velmaron(nullptr, nullptr, 0);
    ZApplication::instance()->argv()[0] = savedArgv0;
    f.procEntries = int(procPids().size());

    f.spoolChannel = "EZX/Application/bench" + QByteArray::number(::getpid());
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

// A running application for the start-up to hand over to, for one run of that
// case only: the scans must find nobody to hand over to.
pid_t startApplication(Fixture &f)
{
    const QString app = f.dir.filePath(QStringLiteral("dazadavod"));
    QFile::link(QStringLiteral(EXAMPLE_BIN), app);
    QByteArray appPath = app.toLocal8Bit();
    char *const appArgv[] = {appPath.data(), nullptr};
    const pid_t pid = spawn(appPath.constData(), appArgv);
    if (pid > 0 && !TestSupport::waitRegistered("EZX/Application/" + QByteArray::number(pid)))
        return -1;
    return pid;
}

void stopApplication(pid_t pid)
{
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    TestSupport::waitRegistered("EZX/Application/" + QByteArray::number(pid), false);
}

} // namespace

BENCHMARK(ScanBaseline)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(Scan)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(ScanRegistryQuestion)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(SpoolBaseline)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(Spool)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(DeliveryBaseline)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(Delivery)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(LaunchBaseline)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(Launch)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(StartUpBaseline)->Repetitions(5)->Iterations(20)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StartUp)->Repetitions(5)->Iterations(20)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);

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
    ComparingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    reporter.compare("scan", "Scan", "ScanBaseline");
    reporter.compare("scan, registry question alone", "ScanRegistryQuestion", "ScanBaseline");
    reporter.compare("spool", "Spool", "SpoolBaseline");
    reporter.compare("delivery", "Delivery", "DeliveryBaseline");
    reporter.compare("launch", "Launch", "LaunchBaseline");
    reporter.compare("start-up time", "StartUp", "StartUpBaseline");
    reporter.compare("start-up memory", "StartUp", "StartUpBaseline", true);
    std::fflush(stdout);

    ::kill(fixture.listenerPid, SIGTERM);
    delete fixture.launcher;
    if (!kvmSpoolExisted)
        QFile::remove(QStringLiteral("/tmp/qcop-msg-kvm"));
    benchmark::Shutdown();
    return 0;
}
