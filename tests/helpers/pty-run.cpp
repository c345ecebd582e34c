// SPDX-License-Identifier: MIT
// pty-run [--interact] PROGRAM [ARG...]: runs PROGRAM as the session leader of a new
// pseudo-terminal, the terminal's foreground job, and copies what it writes there to
// standard output. With --interact it types "typed" and a newline once the output
// says "ready", and the interrupt character (^C) once it says "waiting". When the
// program has ended it reports on standard error how it ended ("pty-run: exit N" or
// "pty-run: signal N") and what input the terminal holds that nobody typed
// ("pty-run: injected none" or the bytes in hex).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

const int kDeadlineMs = 20000;
const int kSetupFailed = 120;
const int kTimedOut = 124;

long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Signals keep working (^C is SIGINT); input is handed over byte by byte, unechoed,
// and survives an interrupt, so that injected bytes can still be found afterwards.
bool configure(int slave)
{
    termios mode{};
    if (tcgetattr(slave, &mode) != 0)
        return false;
    mode.c_lflag &= tcflag_t(~(ICANON | ECHO));
    mode.c_lflag |= ISIG | NOFLSH;
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    mode.c_cc[VINTR] = 0x03;
    return tcsetattr(slave, TCSANOW, &mode) == 0;
}

[[noreturn]] void runChild(int master, int slave, char **argv)
{
    close(master);
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
        _exit(kSetupFailed);
    for (int fd = 0; fd < 3; ++fd)
        dup2(slave, fd);
    if (slave > 2)
        close(slave);
    execv(argv[0], argv);
    std::perror("pty-run: execv");
    _exit(127);
}

std::string pending(int slave)
{
    std::string hex;
    if (fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK) != 0)
        return "unknown";
    unsigned char byte;
    while (read(slave, &byte, 1) == 1) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex.empty() ? "none" : hex;
}

} // namespace

int main(int argc, char **argv)
{
    int first = 1;
    const bool interact = argc > 1 && std::strcmp(argv[1], "--interact") == 0;
    if (interact)
        ++first;
    if (first >= argc)
        return 2;
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 || !configure(slave)) {
        std::perror("pty-run: openpty");
        return kSetupFailed;
    }
    const pid_t pid = fork();
    if (pid < 0)
        return kSetupFailed;
    if (pid == 0)
        runChild(master, slave, argv + first);

    std::string output;
    bool typed = false;
    bool interrupted = false;
    int status = 0;
    const long long deadline = nowMs() + kDeadlineMs;
    // Reaped once only: its status is kept, and what it wrote is read to the end.
    bool ended = false;
    for (;;) {
        ended = ended || waitpid(pid, &status, WNOHANG) == pid;
        pollfd in{master, POLLIN, 0};
        const bool readable = poll(&in, 1, ended ? 0 : 50) > 0 && (in.revents & POLLIN);
        if (readable) {
            char buffer[512];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0) {
                output.append(buffer, size_t(n));
                (void)!write(STDOUT_FILENO, buffer, size_t(n));
            }
        } else if (ended) {
            break;
        }
        if (interact && !typed && output.find("ready") != std::string::npos)
            typed = write(master, "typed\n", 6) == 6;
        if (interact && !interrupted && output.find("waiting") != std::string::npos)
            interrupted = write(master, "\x03", 1) == 1;
        if (nowMs() > deadline) {
            // What it was doing, for whoever reads why a test failed.
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
            // "gone": it ended and was reaped, yet the terminal went on giving output.
            char stat[256] = "gone";
            if (FILE *file = std::fopen(path, "r")) {
                if (!std::fgets(stat, sizeof stat, file))
                    std::strcpy(stat, "unreadable");
                std::fclose(file);
            }
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            std::fprintf(stderr, "pty-run: timeout; the program's state: %s; its output: %s\n", stat,
                         output.substr(0, 400).c_str());
            return kTimedOut;
        }
    }
    if (WIFSIGNALED(status))
        std::fprintf(stderr, "pty-run: signal %d\n", WTERMSIG(status));
    else
        std::fprintf(stderr, "pty-run: exit %d\n", WEXITSTATUS(status));
    std::fprintf(stderr, "pty-run: injected %s\n", pending(slave).c_str());
    return 0;
}
