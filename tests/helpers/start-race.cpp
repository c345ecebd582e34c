// SPDX-License-Identifier: MIT
// start-race starts N THREADS PROGRAM
// start-race term PROGRAM [ARG...]
// In a PID namespace of its own (so that nothing outside can be hit), a process of
// the application user stops (SIGSTOP) every process started after it, as soon as
// it may: it guesses the next pids and tries them until one is its user's.
//   starts: N starts of PROGRAM through sysexec::doExec() as 2000/233, on THREADS
//     threads at once; prints "starts N", "failed F" (no pid), "stopped-before-exec
//     S" (children that were stopped before their execve()), and the slowest start
//     of those and of the others: "slowest-held-ms MS", "slowest-other-ms MS".
//   term: runs PROGRAM (an ezx-exec command line) and, once its child has been
//     stopped, sends PROGRAM SIGTERM; prints "child before-exec" or "child
//     after-exec" (or "child never-stopped"), then "ended-ms MS" and "status S"
//     (128 + N for signal N), or "ended-ms none" when it did not end within 10 s.
// Needs root. Exits 0 after printing, 120 when it could not set itself up.
#include "exec.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <grp.h>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const int kSetupFailed = 120;
const gid_t kAppGid = 233;
const uid_t kAppUid = 2000;
// How many pids ahead of the lowest not yet stopped the stopper tries: room for
// every thread's child at once, and for pids that never become its user's.
const int kWindow = 64;
const int kMaxPids = 1 << 16;
const std::chrono::seconds kDeadline{10};

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char *what)
{
    std::fprintf(stderr, "start-race: %s: %s\n", what, std::strerror(errno));
    std::fflush(stderr);
    _exit(kSetupFailed);
}

// The attacker: one byte on ready once it runs as the application user, then it
// stops whatever appears after it, until the namespace ends.
[[noreturn]] void stopNewPids(int ready)
{
    const gid_t groups[] = {kAppGid};
    if (setgroups(1, groups) != 0 || setgid(kAppGid) != 0 || setuid(kAppUid) != 0)
        die("the application user");
    // Done with: stopped, or never to be this user's process.
    std::vector<bool> done(kMaxPids, false);
    // Its own threads (an emulator's) take pids too: stopping one would stop it.
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (const dirent *task = readdir(tasks)) {
            const int tid = std::atoi(task->d_name);
            if (tid > 0 && tid < kMaxPids)
                done[size_t(tid)] = true;
        }
        closedir(tasks);
    }
    int next = getpid() + 1;
    int highestSeen = next;
    if (write(ready, "r", 1) != 1)
        die("ready");
    close(ready);
    for (;;) {
        for (int pid = next; pid < next + kWindow && pid < kMaxPids; ++pid) {
            if (done[size_t(pid)])
                continue;
            // Zombies count too: kill() finds them.
            if (kill(pid, SIGSTOP) == 0) {
                done[size_t(pid)] = true;
                highestSeen = std::max(highestSeen, pid);
            } else if (errno == EPERM) {
                highestSeen = std::max(highestSeen, pid);
                // Another process's thread (an emulator's, say), not a process.
                const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
                if (pidfd >= 0)
                    close(pidfd);
                else if (errno == EINVAL)
                    done[size_t(pid)] = true;
            } else if (pid < highestSeen) {
                // Pids come in order: one missing below a live one is gone, or a
                // thread that ended.
                done[size_t(pid)] = true;
            }
        }
        while (next < kMaxPids - 1 && done[size_t(next)])
            ++next;
    }
}

pid_t startStopper()
{
    int fds[2];
    if (pipe(fds) != 0)
        die("pipe");
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        close(fds[0]);
        stopNewPids(fds[1]);
    }
    close(fds[1]);
    char byte;
    if (read(fds[0], &byte, 1) != 1)
        die("the stopper did not start");
    close(fds[0]);
    return pid;
}

std::string readLine(const std::string &path)
{
    char line[512] = "";
    if (FILE *file = std::fopen(path.c_str(), "r")) {
        if (!std::fgets(line, sizeof line, file))
            line[0] = '\0';
        std::fclose(file);
    }
    return line;
}

// The stat fields after the command's name: the state first.
char stateOf(pid_t pid)
{
    const std::string stat = readLine("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

int starts(int count, int threads, const char *program)
{
    std::atomic<int> taken{0};
    std::atomic<bool> go{false};
    std::mutex lock;
    int failed = 0;
    std::vector<std::pair<int, long long>> took; // pid, milliseconds
    std::vector<std::thread> workers;
    // Made first, so that their thread ids lie below the stopper's pid.
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            while (!go.load())
                sched_yield();
            sysexec launcher;
            while (taken.fetch_add(1) < count) {
                const Clock::time_point start = Clock::now();
                const int pid = launcher.doExec(QByteArray(program), int(kAppGid), int(kAppUid), {}, {});
                const long long ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                const std::lock_guard<std::mutex> guard(lock);
                failed += pid <= 0;
                took.emplace_back(pid, ms);
            }
        });
    }
    startStopper();
    go.store(true);
    for (std::thread &worker : workers)
        worker.join();
    // Still this program's image: caught between fork and execve().
    int held = 0;
    long long slowestHeld = 0;
    long long slowestOther = 0;
    for (const auto &[pid, ms] : took) {
        const bool caught = pid > 0 && stateOf(pid) == 'T'
                            && readLine("/proc/" + std::to_string(pid) + "/comm") == "start-race\n";
        held += caught;
        (caught ? slowestHeld : slowestOther) = std::max(caught ? slowestHeld : slowestOther, ms);
    }
    std::printf("starts %d\nfailed %d\nstopped-before-exec %d\nslowest-held-ms %lld\nslowest-other-ms %lld\n", count,
                failed, held, slowestHeld, slowestOther);
    return 0;
}

pid_t firstChildOf(pid_t pid)
{
    const std::string id = std::to_string(pid);
    return pid_t(std::atoi(readLine("/proc/" + id + "/task/" + id + "/children").c_str()));
}

int term(char **command)
{
    startStopper();
    const pid_t program = fork();
    if (program < 0)
        die("fork");
    if (program == 0) {
        execv(command[0], command);
        die("execv");
    }
    const Clock::time_point deadline = Clock::now() + kDeadline;
    pid_t child = 0;
    while (Clock::now() < deadline && (child <= 0 || stateOf(child) != 'T')) {
        child = child > 0 ? child : firstChildOf(program);
        usleep(1000);
    }
    if (child <= 0 || stateOf(child) != 'T')
        std::printf("child never-stopped\n");
    else
        std::printf("child %s\n", readLine("/proc/" + std::to_string(child) + "/comm") == "ezx-exec\n"
                                      ? "before-exec"
                                      : "after-exec");
    std::fflush(stdout);
    const Clock::time_point sent = Clock::now();
    kill(program, SIGTERM);
    int status = 0;
    while (waitpid(program, &status, WNOHANG) == 0) {
        if (Clock::now() - sent > kDeadline) {
            std::printf("ended-ms none\n");
            return 0;
        }
        usleep(1000);
    }
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    std::printf("ended-ms %lld\nstatus %d\n", ms, WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
    return 0;
}

// Inside the namespace, as its first process: when it ends, so does everything in it.
[[noreturn]] void runInside(int argc, char **argv)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        die("PR_SET_PDEATHSIG");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        die("mount /proc");
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (std::strcmp(argv[1], "starts") == 0 && argc == 5)
        _exit(starts(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]));
    if (std::strcmp(argv[1], "term") == 0 && argc > 2)
        _exit(term(argv + 2));
    errno = EINVAL;
    die("usage");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0)
        die("unshare");
    const pid_t inside = fork();
    if (inside < 0)
        die("fork");
    if (inside == 0)
        runInside(argc, argv);
    int status = 0;
    if (waitpid(inside, &status, 0) != inside)
        die("waitpid");
    // The namespace died with its first process and no fork succeeds in it any more,
    // not even a leak checker's at exit: end here.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
}
