// SPDX-License-Identifier: MIT
// child-state [OUT [MODE [ARG]]]: writes the state the process was started in to
// OUT, one "key value" line each: its capability sets and signal masks as
// /proc/self/status gives them, its session, whether it has a controlling terminal,
// the terminal on standard input and its size, and whether standard input takes
// injected input (without MODE, or with wait). Then says "ready" on standard output, and by MODE:
//   (none)        ends with 0
//   wait          waits for a signal
//   interact      copies one line of standard input to OUT, says "waiting", waits
//   catch         waits; SIGTERM, SIGINT or SIGHUP end it with that number as status
//   echo          says "got LINE" for each line of standard input, to its end
//   winch         says "size ROWS COLS" on each SIGWINCH
//   leave-reader  leaves a process behind, immune to SIGHUP, that appends to ARG
//                 "read BYTES" for what it reads on standard input and "end EOF" (or
//                 "end ERRNO") when that ends; then ends with 0
// Without arguments, OUT is $CHILD_STATE_OUT.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_resized = 0;

const char *outcome(int rc)
{
    return rc == 0 ? "ok" : strerrorname_np(errno);
}

void copyStatus(FILE *out)
{
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status)
        return;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        for (const char *key : {"CapInh", "CapPrm", "CapEff", "CapAmb", "SigBlk", "SigIgn"}) {
            const size_t n = std::strlen(key);
            if (std::strncmp(line, key, n) == 0 && line[n] == ':')
                std::fprintf(out, "%s %s", key, line + n + 1 + std::strspn(line + n + 1, " \t"));
        }
    }
    std::fclose(status);
}

void say(const char *word)
{
    std::puts(word);
    std::fflush(stdout);
}

void sayWindowSize()
{
    winsize size{};
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0)
        std::printf("size %d %d\n", size.ws_row, size.ws_col);
    std::fflush(stdout);
}

void endWith(int signal)
{
    _exit(signal);
}

void catchEnding()
{
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        std::signal(signal, endWith);
}

void echoLines()
{
    char line[256];
    while (std::fgets(line, sizeof line, stdin)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        std::printf("got %s\n", line);
        std::fflush(stdout);
    }
}

void append(const char *path, const char *key, const char *bytes, size_t size)
{
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0)
        return;
    dprintf(fd, "%s %.*s\n", key, int(size), bytes);
    close(fd);
}

// As a careless program's helper does: it outlives the program, reading on.
void leaveReader(const char *path)
{
    // Before the fork: the program's end may hang the terminal up at once.
    std::signal(SIGHUP, SIG_IGN);
    const pid_t pid = fork();
    if (pid != 0) {
        std::signal(SIGHUP, SIG_DFL);
        return;
    }
    char buffer[256];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            append(path, "read", buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const char *why = n == 0 ? "EOF" : strerrorname_np(errno);
        append(path, "end", why, std::strlen(why));
        _exit(0);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : std::getenv("CHILD_STATE_OUT");
    if (!path)
        return 2;
    // Killed by SIGQUIT in the tests: no core file.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const char *mode = argc > 2 ? argv[2] : "";
    if (std::strcmp(mode, "catch") == 0)
        catchEnding();
    if (std::strcmp(mode, "winch") == 0)
        std::signal(SIGWINCH, [](int) { g_resized = 1; });
    FILE *out = std::fopen(path, "w");
    if (!out)
        return 4;
    std::fprintf(out, "pid %d\nsid %d\npgid %d\n", int(getpid()), int(getsid(0)), int(getpgrp()));
    copyStatus(out);
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    std::fprintf(out, "devtty %s\n", tty >= 0 ? "ok" : strerrorname_np(errno));
    if (tty >= 0)
        close(tty);
    const char *terminal = ttyname(STDIN_FILENO);
    std::fprintf(out, "tty %s\n", terminal ? terminal : "none");
    winsize size{};
    if (ioctl(STDIN_FILENO, TIOCGWINSZ, &size) == 0)
        std::fprintf(out, "winsize %d %d\n", size.ws_row, size.ws_col);
    // Only where a test looks: the byte would be read back on a terminal of its own.
    if (!*mode || std::strcmp(mode, "wait") == 0) {
        const char injected = 'Z';
        std::fprintf(out, "tiocsti %s\n", outcome(ioctl(STDIN_FILENO, TIOCSTI, &injected)));
    }
    std::fflush(out);
    if (std::strcmp(mode, "leave-reader") == 0 && argc > 3)
        leaveReader(argv[3]);
    say("ready");
    if (std::strcmp(mode, "interact") == 0) {
        char line[256];
        if (!std::fgets(line, sizeof line, stdin))
            return 5;
        std::fprintf(out, "stdin %s", line);
        std::fflush(out);
        say("waiting");
    } else if (std::strcmp(mode, "echo") == 0) {
        echoLines();
        return 0;
    } else if (std::strcmp(mode, "winch") == 0) {
        for (;;) {
            pause();
            if (g_resized) {
                g_resized = 0;
                sayWindowSize();
            }
        }
    } else if (std::strcmp(mode, "wait") != 0 && std::strcmp(mode, "catch") != 0) {
        std::fclose(out);
        return 0;
    }
    for (;;)
        pause();
}
