// SPDX-License-Identifier: MIT
// Launching a program that ends at once, through sysexec and bare, also with many
// descriptors open: the child closes them with one call, however many there are,
// where a bare fork() and execv() passes them all on.
#include "exec.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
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

BENCHMARK(LaunchBaseline)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(Launch)->Repetitions(7)->ReportAggregatesOnly(true)->UseRealTime();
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
