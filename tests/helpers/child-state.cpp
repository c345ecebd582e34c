// SPDX-License-Identifier: MIT
// child-state [OUT [wait|interact]]: writes the state the process was started in to
// OUT, one "key value" line each: its capability sets and signal masks as
// /proc/self/status gives them, its session, whether it has a controlling terminal
// and whether standard input takes injected input. Then says "ready" on standard
// output. With wait it then waits for a signal; with interact it first copies one
// line of standard input to OUT and says "waiting". Without arguments, OUT is
// $CHILD_STATE_OUT.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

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

} // namespace

int main(int argc, char **argv)
{
    const char *path = argc > 1 ? argv[1] : std::getenv("CHILD_STATE_OUT");
    if (!path)
        return 2;
    // Killed by SIGQUIT in the tests: no core file.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    FILE *out = std::fopen(path, "w");
    if (!out)
        return 4;
    std::fprintf(out, "pid %d\nsid %d\npgid %d\n", int(getpid()), int(getsid(0)), int(getpgrp()));
    copyStatus(out);
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
    std::fprintf(out, "devtty %s\n", tty >= 0 ? "ok" : strerrorname_np(errno));
    if (tty >= 0)
        close(tty);
    const char injected = 'Z';
    std::fprintf(out, "tiocsti %s\n", outcome(ioctl(STDIN_FILENO, TIOCSTI, &injected)));
    std::fflush(out);
    say("ready");
    const char *mode = argc > 2 ? argv[2] : "";
    if (std::strcmp(mode, "interact") == 0) {
        char line[256];
        if (!std::fgets(line, sizeof line, stdin))
            return 5;
        std::fprintf(out, "stdin %s", line);
        std::fflush(out);
        say("waiting");
    } else if (std::strcmp(mode, "wait") != 0) {
        std::fclose(out);
        return 0;
    }
    for (;;)
        pause();
}
