// SPDX-License-Identifier: MIT
// Launching a program that ends at once, through sysexec and bare, also with many
// descriptors open: the child closes them with one call, however many there are,
// where a bare fork() and execv() passes them all on. And ezx-exec on a terminal,
// with the pty it relays and without (--no-pty), for what the relay adds to a start.
#include "exec.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int kHeldFrom = 100;
const int kHeld = 1000;

// Descriptors kHeldFrom up, on /dev/null, for as long as it lives.
class HeldDescriptors
{
public:
    HeldDescriptors()
    {
        const int devnull = ::open("/dev/null", O_RDONLY);
        for (int fd = kHeldFrom; devnull >= 0 && fd < kHeldFrom + kHeld; ++fd)
            m_ok = ::dup2(devnull, fd) == fd && m_ok;
        m_ok = devnull >= 0 && ::close(devnull) == 0 && m_ok;
    }
    ~HeldDescriptors()
    {
        for (int fd = kHeldFrom; fd < kHeldFrom + kHeld; ++fd)
            ::close(fd);
    }
    bool ok() const { return m_ok; }

private:
    bool m_ok = true;
};

void launchThroughSysexec(benchmark::State &state)
{
    sysexec launcher;
    // As root the child takes the application identity; otherwise it keeps ours.
    const bool root = ::geteuid() == 0;
    const int gid = root ? launcher.ezxGid() : int(::getgid());
    const int uid = root ? launcher.ezxUid() : int(::getuid());
    for (auto _ : state) {
        const int pid = launcher.doExec(QByteArray(QUICK_EXIT_BIN), gid, uid, {}, {});
        ::waitpid(pid, nullptr, 0);
    }
}

void launchBare(benchmark::State &state)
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

// ezx-exec as the session leader of a new terminal, as from a login shell, until it
// has ended and its terminal holds no more output.
bool runOnTerminal(char *const argv[])
{
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        return false;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(master);
        if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0)
            ::_exit(126);
        for (int fd = 0; fd < 3; ++fd)
            ::dup2(slave, fd);
        ::close(slave);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(slave);
    int status = -1;
    ::waitpid(pid, &status, 0);
    char buffer[256];
    while (::read(master, buffer, sizeof buffer) > 0) {
    }
    ::close(master);
    return status == 0;
}

void ezxExecOnTerminal(benchmark::State &state, bool pty)
{
    if (::geteuid() != 0) {
        state.SkipWithError("ezx-exec needs root");
        return;
    }
    char ezxExec[] = EZX_EXEC_BIN;
    char noPty[] = "--no-pty";
    char program[] = QUICK_EXIT_BIN;
    char *const withPty[] = {ezxExec, program, nullptr};
    char *const without[] = {ezxExec, noPty, program, nullptr};
    for (auto _ : state) {
        if (!runOnTerminal(pty ? withPty : without)) {
            state.SkipWithError("ezx-exec failed");
            return;
        }
    }
}

void EzxExecOnTerminalBaseline(benchmark::State &state)
{
    ezxExecOnTerminal(state, false);
}

void EzxExecOnTerminal(benchmark::State &state)
{
    ezxExecOnTerminal(state, true);
}

template<void (*launch)(benchmark::State &)>
void holdingDescriptors(benchmark::State &state)
{
    HeldDescriptors held;
    if (held.ok())
        launch(state);
    else
        state.SkipWithError("cannot hold the descriptors");
}

void LaunchBaseline(benchmark::State &state)
{
    launchBare(state);
}

void Launch(benchmark::State &state)
{
    launchThroughSysexec(state);
}

} // namespace

// More repetitions than elsewhere: a launch costs a millisecond or two, and a busy
// machine moves single ones by more than the difference looked for.
BENCHMARK(LaunchBaseline)->Repetitions(25)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(Launch)->Repetitions(25)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(holdingDescriptors<launchBare>)
    ->Name("LaunchHoldingDescriptorsBaseline")
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(holdingDescriptors<launchThroughSysexec>)
    ->Name("LaunchHoldingDescriptors")
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(EzxExecOnTerminalBaseline)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(EzxExecOnTerminal)->Repetitions(15)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
