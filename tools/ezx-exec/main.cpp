// SPDX-License-Identifier: MIT
// ezx-exec: run a program under the phone's application identity and wait for it.
#include "exec.h"
#include "execargs.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Exit statuses, as the README lists them; otherwise the program's own, and 255
// from the child when it could not take the identity or start the program.
enum Status {
    StatusOk = 0,
    StatusCannotStart = 1, // no child, or it was lost; a failed set-up or output
    StatusUsage = 2,
};
const int kSignalBase = 128;

// The program leads a session of its own, so the terminal's job signals reach only
// this process: these it passes on, so that Ctrl-C still ends the program.
const int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Held back, with those, while the program starts.
const int kJobControl[] = {SIGTSTP, SIGCONT};
volatile sig_atomic_t g_child = 0;

void forward(int signal)
{
    const int savedErrno = errno;
    if (g_child > 0)
        ::kill(pid_t(g_child), signal);
    errno = savedErrno;
}

// Ctrl-Z: the program stops, then ezx-exec as the terminal asked, so that the shell
// sees its job stopped. SIGSTOP, as the program's process group, in a session of
// its own, is orphaned: the kernel drops a SIGTSTP there. Where ezx-exec's own group
// is orphaned too, its stop is dropped the same way, and the program goes on with it.
void suspend(int signal)
{
    const int savedErrno = errno;
    const pid_t child = pid_t(g_child);
    if (child > 0)
        ::kill(child, SIGSTOP);
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    struct sigaction handled = {};
    ::sigaction(signal, &byDefault, &handled);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    // Held back by this handler until the unblock, where it stops this process.
    ::raise(signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::sigaction(signal, &handled, nullptr);
    if (child > 0)
        ::kill(child, SIGCONT);
    errno = savedErrno;
}

int fail(const char *what, const char *why)
{
    std::fprintf(stderr, "ezx-exec: %s: %s\n", what, why);
    return StatusCannotStart;
}

bool blockForwarded(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kForwarded)
        sigaddset(&set, signal);
    for (int signal : kJobControl)
        sigaddset(&set, signal);
    return ::sigprocmask(how, &set, nullptr) == 0;
}

// A signal ignored when ezx-exec started (nohup, a shell's background job) stays
// ignored and is not passed on: the caller chose that it should end nothing.
bool handleUnlessIgnored(int signal, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    struct sigaction was = {};
    if (::sigaction(signal, nullptr, &was) != 0)
        return false;
    return was.sa_handler == SIG_IGN || ::sigaction(signal, &action, nullptr) == 0;
}

bool installForwarding()
{
    for (int signal : kForwarded) {
        if (!handleUnlessIgnored(signal, forward))
            return false;
    }
    // A SIGCONT from anywhere (the shell's fg or bg) goes on to the program too.
    return handleUnlessIgnored(SIGTSTP, suspend) && handleUnlessIgnored(SIGCONT, forward);
}

int exitStatusOf(int status)
{
    if (WIFSIGNALED(status))
        return kSignalBase + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Waits without reaping first: while the child is a zombie its pid cannot be taken
// by another process, so a signal passed on until then reaches nobody else.
int waitFor(pid_t pid)
{
    siginfo_t info = {};
    while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR)
            return fail("waitid", std::strerror(errno));
    }
    blockForwarded(SIG_BLOCK);
    g_child = 0;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return fail("waitpid", std::strerror(errno));
    return exitStatusOf(status);
}

int run(const EzxExecArgs::Command &command)
{
    // Held back until the child's pid is known, then passed on.
    if (!blockForwarded(SIG_BLOCK) || !installForwarding())
        return fail("sigaction", std::strerror(errno));
    sysexec launcher;
    // Killed, even by SIGKILL, ezx-exec leaves no program behind.
    const int pid = launcher.doExec(command.program, launcher.ezxGid(), launcher.ezxUid(), command.args,
                                    command.env, sysexec::Session::Own, sysexec::CallerDeath::Ends);
    if (pid < 0)
        return fail("fork", std::strerror(errno));
    g_child = pid;
    blockForwarded(SIG_UNBLOCK);
    return waitFor(pid);
}

int print(const char *text)
{
    if (std::fputs(text, stdout) < 0 || std::fflush(stdout) != 0)
        return fail("standard output", std::strerror(errno));
    return StatusOk;
}

} // namespace

int main(int argc, char **argv)
{
    QByteArray error;
    const std::optional<EzxExecArgs::Command> command = EzxExecArgs::parse(argc, argv, &error);
    if (!command) {
        std::fprintf(stderr, "ezx-exec: %s\n%s", error.constData(), EzxExecArgs::usage);
        return StatusUsage;
    }
    switch (command->action) {
    case EzxExecArgs::Command::Help:
        return print(EzxExecArgs::help);
    case EzxExecArgs::Command::Version:
        return print("ezx-exec " EZX_EXEC_VERSION "\n");
    case EzxExecArgs::Command::Run:
        break;
    }
    return run(*command);
}
