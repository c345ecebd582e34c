// SPDX-License-Identifier: MIT
// pty-run [OPTION...] PROGRAM [ARG...]: runs PROGRAM on a new pseudo-terminal of
// 30 rows and 90 columns, as the session leader and the terminal's foreground job,
// and copies what it writes there to standard output. It reports on standard
// error the terminal's name ("pty-run: terminal /dev/pts/N"), how the program
// ended ("pty-run: exit N" or "pty-run: signal N"), whether the terminal's mode is
// the one it started with ("pty-run: mode kept" or "pty-run: mode changed") and
// what input the terminal holds that nobody typed ("pty-run: injected none" or
// the bytes in hex).
//   --on TEXT BYTES        once the output holds TEXT (after what the step before
//                          waited for), type BYTES (\n, \r, \\ and \xHH escapes) and
//                          report "pty-run: sent after 'TEXT', terminal raw|cooked"
//   --resize-on TEXT R C   once the output holds TEXT, make the terminal R rows by C
//                          columns
//   --job                  a stand-in shell leads the session and runs PROGRAM as a
//                          job of its own in the foreground; when the job stops it
//                          says "pty-run: job stopped, terminal raw|cooked" on the
//                          terminal and continues it (fg)
//   --type-after TEXT FILE once the program has ended, type TEXT, wait until FILE is
//                          not empty, and report the input nobody took as
//                          "pty-run: unread HEX" in place of "injected"
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

const int kDeadlineMs = 20000;
const int kUntilMs = 10000;
const int kSetupFailed = 120;
const int kTimedOut = 124;
const unsigned short kRows = 30;
const unsigned short kCols = 90;

long long nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

struct Step
{
    std::string wait;
    std::string bytes;     // to type
    unsigned short rows = 0; // or a size to set
    unsigned short cols = 0;
};

std::string unescape(const char *text)
{
    std::string bytes;
    for (const char *c = text; *c; ++c) {
        if (*c != '\\' || !c[1]) {
            bytes += *c;
            continue;
        }
        ++c;
        if (*c == 'n')
            bytes += '\n';
        else if (*c == 'r')
            bytes += '\r';
        else if (*c == 'x' && c[1] && c[2]) {
            const char hex[3] = {c[1], c[2], 0};
            bytes += char(std::strtol(hex, nullptr, 16));
            c += 2;
        } else
            bytes += *c;
    }
    return bytes;
}

std::string hexOf(const std::string &bytes)
{
    std::string hex;
    for (unsigned char byte : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex.empty() ? "none" : hex;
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
    mode.c_cc[VSUSP] = 0x1a;
    return tcsetattr(slave, TCSANOW, &mode) == 0;
}

bool isRaw(int fd)
{
    termios mode{};
    return tcgetattr(fd, &mode) == 0 && !(mode.c_lflag & ISIG);
}

void say(const char *text)
{
    (void)!write(STDERR_FILENO, text, std::strlen(text));
}

// As a shell with job control runs a foreground job.
[[noreturn]] void runJob(char **argv)
{
    signal(SIGTTOU, SIG_IGN);
    const pid_t job = fork();
    if (job < 0)
        _exit(kSetupFailed);
    if (job == 0) {
        setpgid(0, 0);
        tcsetpgrp(STDIN_FILENO, getpid());
        signal(SIGTTOU, SIG_DFL);
        execv(argv[0], argv);
        std::perror("pty-run: execv");
        _exit(127);
    }
    setpgid(job, job);
    tcsetpgrp(STDIN_FILENO, job);
    for (;;) {
        int status = 0;
        if (waitpid(job, &status, WUNTRACED) != job)
            _exit(kSetupFailed);
        if (WIFEXITED(status))
            _exit(WEXITSTATUS(status));
        if (WIFSIGNALED(status))
            _exit(128 + WTERMSIG(status));
        tcsetpgrp(STDIN_FILENO, getpgrp());
        say(isRaw(STDIN_FILENO) ? "pty-run: job stopped, terminal raw\n" : "pty-run: job stopped, terminal cooked\n");
        tcsetpgrp(STDIN_FILENO, job);
        kill(-job, SIGCONT);
    }
}

[[noreturn]] void runChild(int master, int slave, char **argv, bool job)
{
    close(master);
    if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
        _exit(kSetupFailed);
    for (int fd = 0; fd < 3; ++fd)
        dup2(slave, fd);
    if (slave > 2)
        close(slave);
    if (job)
        runJob(argv);
    execv(argv[0], argv);
    std::perror("pty-run: execv");
    _exit(127);
}

std::string pending(int slave)
{
    if (fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK) != 0)
        return "unknown";
    std::string bytes;
    char byte;
    while (read(slave, &byte, 1) == 1)
        bytes += byte;
    return hexOf(bytes);
}

bool nonEmpty(const char *path)
{
    struct stat st{};
    return stat(path, &st) == 0 && st.st_size > 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<Step> steps;
    bool job = false;
    const char *typeAfter = nullptr;
    const char *until = nullptr;
    int first = 1;
    for (; first < argc && std::strncmp(argv[first], "--", 2) == 0; ++first) {
        const std::string option = argv[first];
        if (option == "--job") {
            job = true;
        } else if (option == "--on" && first + 2 < argc) {
            steps.push_back({argv[first + 1], unescape(argv[first + 2])});
            first += 2;
        } else if (option == "--resize-on" && first + 3 < argc) {
            steps.push_back({argv[first + 1], std::string(), (unsigned short)std::atoi(argv[first + 2]),
                             (unsigned short)std::atoi(argv[first + 3])});
            first += 3;
        } else if (option == "--type-after" && first + 2 < argc) {
            typeAfter = argv[first + 1];
            until = argv[first + 2];
            first += 2;
        } else {
            return 2;
        }
    }
    if (first >= argc)
        return 2;
    int master = -1;
    int slave = -1;
    const winsize size{kRows, kCols, 0, 0};
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0 || !configure(slave)) {
        std::perror("pty-run: openpty");
        return kSetupFailed;
    }
    termios started{};
    tcgetattr(slave, &started);
    std::fprintf(stderr, "pty-run: terminal %s\n", ttyname(slave));
    const pid_t pid = fork();
    if (pid < 0)
        return kSetupFailed;
    if (pid == 0)
        runChild(master, slave, argv + first, job);

    std::string output;
    size_t searched = 0; // where the next step's text is looked for
    size_t step = 0;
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
        while (step < steps.size()) {
            const size_t at = output.find(steps[step].wait, searched);
            if (at == std::string::npos)
                break;
            searched = at + steps[step].wait.size();
            if (steps[step].rows != 0) {
                const winsize changed{steps[step].rows, steps[step].cols, 0, 0};
                ioctl(master, TIOCSWINSZ, &changed);
            } else {
                std::fprintf(stderr, "pty-run: sent after '%s', terminal %s\n", steps[step].wait.c_str(),
                             isRaw(slave) ? "raw" : "cooked");
                (void)!write(master, steps[step].bytes.data(), steps[step].bytes.size());
            }
            ++step;
        }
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
    termios now{};
    tcgetattr(slave, &now);
    const bool kept = now.c_iflag == started.c_iflag && now.c_oflag == started.c_oflag
                      && now.c_lflag == started.c_lflag && now.c_cflag == started.c_cflag;
    std::fprintf(stderr, "pty-run: mode %s\n", kept ? "kept" : "changed");
    if (!typeAfter) {
        std::fprintf(stderr, "pty-run: injected %s\n", pending(slave).c_str());
        return 0;
    }
    const std::string typed = unescape(typeAfter);
    (void)!write(master, typed.data(), typed.size());
    const long long untilDeadline = nowMs() + kUntilMs;
    while (!nonEmpty(until) && nowMs() < untilDeadline)
        usleep(10000);
    std::fprintf(stderr, "pty-run: unread %s\n", pending(slave).c_str());
    return 0;
}
