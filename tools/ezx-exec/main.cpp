// SPDX-License-Identifier: MIT
// ezx-exec: run a program under the phone's application identity and wait for it.
#include "exec.h"
#include "execargs.h"
#include "ptyrelay.h"
#include "userenv.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/signalfd.h>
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

int fail(const char *what, const char *why)
{
    std::fprintf(stderr, "ezx-exec: %s: %s\n", what, why);
    return StatusCannotStart;
}

int failToRun(const QByteArray &program, const char *what, int error)
{
    std::fprintf(stderr, "ezx-exec: cannot run %s: %s: %s\n", program.constData(), what, std::strerror(error));
    return StatusCannotStart;
}

// After the start: ezx-exec cannot follow the program any longer.
int lost(const QByteArray &program, const char *what, int error)
{
    std::fprintf(stderr, "ezx-exec: lost %s: %s: %s\n", program.constData(), what, std::strerror(error));
    return StatusCannotStart;
}

int exitStatusOf(int status)
{
    if (WIFSIGNALED(status))
        return kSignalBase + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// The signals this process takes, read from a descriptor in its one loop. A signal
// ignored when ezx-exec started (nohup, a shell's background job) stays ignored and
// is not passed on: the caller chose that it should end nothing.
class Signals
{
public:
    ~Signals()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool open(bool withTerminal)
    {
        // Whatever the caller left, a child's end is to be seen, not reaped unseen.
        if (std::signal(SIGCHLD, SIG_DFL) == SIG_ERR)
            return false;
        sigemptyset(&m_set);
        for (int signal : kForwarded)
            addUnlessIgnored(signal);
        addUnlessIgnored(SIGTSTP);
        addUnlessIgnored(SIGCONT);
        sigaddset(&m_set, SIGCHLD);
        if (withTerminal)
            addUnlessIgnored(SIGWINCH);
        if (::sigprocmask(SIG_BLOCK, &m_set, nullptr) != 0)
            return false;
        m_fd = ::signalfd(-1, &m_set, SFD_CLOEXEC | SFD_NONBLOCK);
        return m_fd >= 0;
    }
    int fd() const { return m_fd; }
    bool taken(int signal) const { return sigismember(&m_set, signal) == 1; }
    // The next one, or 0 for none.
    int next()
    {
        signalfd_siginfo info{};
        return ::read(m_fd, &info, sizeof info) == ssize_t(sizeof info) ? int(info.ssi_signo) : 0;
    }

private:
    void addUnlessIgnored(int signal)
    {
        struct sigaction was = {};
        if (::sigaction(signal, nullptr, &was) == 0 && was.sa_handler != SIG_IGN)
            sigaddset(&m_set, signal);
    }

    sigset_t m_set{};
    int m_fd = -1;
};

// The program as a job: its state as waitid() tells it, the signals passed on, and
// the relay of its terminal where it has one. One thread, one loop: nothing runs in
// a signal handler.
class Job
{
public:
    Job(const QByteArray &program, pid_t pid, Signals *incoming, PtyRelay *relay)
        : m_program(program), m_pid(pid), m_signals(incoming), m_relay(relay)
    {
    }

    int run()
    {
        if (m_relay) {
            m_relay->setProgramGroup(m_pid);
            m_relay->enterRaw();
        }
        if (!checkChild())
            return StatusCannotStart;
        while (!m_exited) {
            pollfd fds[1 + PtyRelay::kPollFds];
            fds[0] = {m_signals->fd(), POLLIN, 0};
            const int relayed = m_relay ? m_relay->pollFds(fds + 1) : 0;
            const int ready = ::poll(fds, nfds_t(1 + relayed), m_relay ? m_relay->pollTimeoutMs() : -1);
            if (ready < 0 && errno != EINTR)
                return lost(m_program, "poll", errno);
            if (ready == 0 && m_relay)
                m_relay->retryOutput();
            if (ready > 0 && m_relay)
                m_relay->relay(fds + 1, relayed);
            if (m_relay && m_relay->suspendAsked()) {
                m_suspending = true;
                ::kill(-m_pid, SIGSTOP);
            }
            if (!takeSignals())
                return StatusCannotStart;
        }
        if (m_relay)
            m_relay->finish();
        return reap();
    }

private:
    bool takeSignals()
    {
        for (int signal; (signal = m_signals->next()) != 0;) {
            if (!checkChild())
                return false;
            if (!m_exited)
                take(signal);
        }
        return checkChild();
    }

    void take(int signal)
    {
        switch (signal) {
        case SIGCHLD:
            break;
        case SIGTSTP:
            suspend();
            break;
        case SIGCONT:
            ::kill(m_pid, SIGCONT);
            if (m_relay) {
                m_relay->enterRaw();
                m_relay->copySize();
            }
            break;
        case SIGWINCH:
            if (m_relay)
                m_relay->copySize();
            break;
        default:
            passOn(signal);
            break;
        }
    }

    // As shells end a job: the signal, and a SIGCONT for a stopped one, which would
    // otherwise hold it (blocked before its execve(), caught after) until continued.
    void passOn(int signal)
    {
        ::kill(m_pid, signal);
        m_ending = true;
        if (m_stopped)
            ::kill(m_pid, SIGCONT);
    }

    // Ctrl-Z without a pty of its own: the program stops, then ezx-exec as the terminal
    // asked, so that the shell sees its job stopped. SIGSTOP, as the program's process
    // group, in a session of its own, is orphaned: the kernel drops a SIGTSTP there.
    // With a pty, its stop is seen (checkChild()) and ezx-exec follows it there.
    void suspend()
    {
        m_suspending = m_relay != nullptr;
        ::kill(m_pid, SIGSTOP);
        if (m_relay)
            return;
        stopSelf();
        ::kill(m_pid, SIGCONT);
    }

    // The program stopped at ^Z (or SIGTSTP) on a terminal of its own: ezx-exec stops
    // with it, the user's terminal back in its mode meanwhile, and raw again after.
    void followStop()
    {
        m_relay->leaveRaw();
        stopSelf();
        m_relay->enterRaw();
        m_relay->copySize();
        ::kill(-m_pid, SIGCONT);
    }

    // Held back by the block until the unblock, where it stops this process. Where
    // ezx-exec's own group is orphaned, the kernel drops the stop and it goes on.
    void stopSelf()
    {
        if (!m_signals->taken(SIGTSTP))
            return;
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTSTP);
        ::raise(SIGTSTP);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
    }

    // Without reaping: while the child is a zombie its pid cannot be taken by another
    // process, so a signal passed on until then reaches nobody else.
    bool checkChild()
    {
        siginfo_t info = {};
        if (::waitid(P_PID, id_t(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            lost(m_program, "waitid", errno);
            return false;
        }
        if (info.si_pid == m_pid) {
            m_exited = true;
            return true;
        }
        for (;;) {
            info = {};
            if (::waitid(P_PID, id_t(m_pid), &info, WSTOPPED | WCONTINUED | WNOHANG) != 0 || info.si_pid != m_pid)
                return true;
            if (info.si_code == CLD_CONTINUED) {
                m_stopped = false;
                continue;
            }
            m_stopped = true;
            if (m_ending) {
                ::kill(m_pid, SIGCONT);
            } else if (m_suspending) {
                // Only a stop this job asked for: one from elsewhere (a process of the
                // application user's, say) stops the program, never ezx-exec with it.
                m_suspending = false;
                followStop();
            }
        }
    }

    int reap()
    {
        int status = 0;
        if (::waitpid(m_pid, &status, 0) != m_pid)
            return lost(m_program, "waitpid", errno);
        return exitStatusOf(status);
    }

    QByteArray m_program;
    pid_t m_pid;
    Signals *m_signals;
    PtyRelay *m_relay;
    bool m_stopped = false;
    bool m_suspending = false; // a stop asked for by ^Z or SIGTSTP, on a pty
    bool m_ending = false;
    bool m_exited = false;
};

// On a pty of its own: the program gets its slave wherever ezx-exec has a terminal
// among its standard descriptors, for the time of the start; the others pass as they are.
int startOnTerminal(const EzxExecArgs::Command &command, PtyRelay *relay, const char **what)
{
    int saved[3] = {-1, -1, -1};
    const auto restore = [&saved] {
        for (int fd = 0; fd < 3; ++fd) {
            if (saved[fd] >= 0) {
                ::dup2(saved[fd], fd);
                ::close(saved[fd]);
            }
        }
    };
    for (int fd = 0; fd < 3; ++fd) {
        if (!::isatty(fd))
            continue;
        *what = "dup2";
        saved[fd] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (saved[fd] < 0 || ::dup2(relay->slave(), fd) != fd) {
            const int error = errno;
            restore();
            errno = error;
            return -1;
        }
    }
    *what = "fork";
    sysexec launcher;
    const int pid = launcher.doExec(command.program, launcher.ezxGid(), launcher.ezxUid(), command.args, command.env,
                                    sysexec::Session::Terminal, sysexec::CallerDeath::Ends, sysexec::Report::Named);
    const int error = errno;
    restore();
    relay->closeSlave();
    errno = error;
    return pid;
}

int run(const EzxExecArgs::Command &command)
{
    sysexec launcher;
    if (command.resetEnv && !resetEnvironment(uid_t(launcher.ezxUid())))
        return failToRun(command.program, "the environment of user 2000", errno);
    const bool onTerminal = command.pty && ::isatty(STDIN_FILENO);
    // Held back until the child's pid is known, then passed on.
    Signals incoming;
    if (!incoming.open(onTerminal))
        return failToRun(command.program, "signalfd", errno);
    std::unique_ptr<PtyRelay> relay;
    if (onTerminal) {
        relay = std::make_unique<PtyRelay>();
        const char *step = nullptr;
        if (!relay->open(&step))
            return failToRun(command.program, step, errno);
    }
    // Killed, even by SIGKILL, ezx-exec leaves no program behind.
    const char *what = "fork";
    const int pid = relay ? startOnTerminal(command, relay.get(), &what)
                          : launcher.doExec(command.program, launcher.ezxGid(), launcher.ezxUid(), command.args,
                                            command.env, sysexec::Session::Own, sysexec::CallerDeath::Ends,
                                            sysexec::Report::Named);
    if (pid < 0)
        return failToRun(command.program, what, errno);
    return Job(command.program, pid, &incoming, relay.get()).run();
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
