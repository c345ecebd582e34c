// SPDX-License-Identifier: MIT
#include "execchild.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ExecChild {

namespace {

const int kFirstClosedFd = 3;
// Where the kernel puts fs.nr_open by default: the highest a descriptor can be unless
// an administrator raised it.
const int kDefaultMaxFds = 1 << 20;
const char kExecErrorPrefix[] = "::execl error:";
// The child's end when it does not start the program: exit status 255.
const int kChildFailed = -1;

// A line built on the stack, so that the child writes it without allocating.
class Line
{
public:
    void append(const char *text)
    {
        while (*text && m_size < sizeof m_text - 1)
            m_text[m_size++] = *text++;
    }
    void append(long long number)
    {
        char digits[24];
        size_t n = 0;
        unsigned long long magnitude = number < 0 ? 0ull - (unsigned long long)number : (unsigned long long)number;
        do {
            digits[n++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude > 0);
        if (number < 0)
            digits[n++] = '-';
        while (n > 0 && m_size < sizeof m_text - 1)
            m_text[m_size++] = digits[--n];
    }
    void appendError(int error)
    {
        if (const char *text = ::strerrordesc_np(error)) {
            append(text);
        } else {
            append("Unknown error ");
            append(error);
        }
    }
    const char *text() const { return m_text; }
    size_t size() const { return m_size; }

    // One write() of the whole line, so that lines of concurrent writers never mix;
    // only a device that takes less at once gets the rest in a second one.
    void writeTo(int fd)
    {
        m_text[m_size++] = '\n';
        const char *text = m_text;
        size_t left = m_size;
        while (left > 0) {
            const ssize_t n = ::write(fd, text, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            text += n;
            left -= size_t(n);
        }
    }

private:
    // Room for a long path in a tool's line.
    char m_text[1024] = {};
    size_t m_size = 0;
};

// The ids a step's call is shown with, as it was given them.
enum class CallIds { None, Gid, GidTwice, Uid, UidTwice };

struct StepText
{
    const char *call;
    CallIds ids;
    const char *reason; // for a step that fails without errno
};

// What each step is called in a line, indexed by Step; constant data, which the
// child reads without allocating.
constexpr StepText kStepTexts[] = {
    {"unknown", CallIds::None, "no reason"}, // Step::None
    {"setsid", CallIds::None, nullptr}, // Step::Session
    {"ioctl(TIOCSCTTY)", CallIds::None, nullptr}, // Step::Terminal
    {"setgroups", CallIds::Gid, nullptr}, // Step::Groups
    {"setgid", CallIds::Gid, nullptr}, // Step::Setgid
    {"setuid", CallIds::Uid, nullptr}, // Step::Setuid
    {"setregid", CallIds::GidTwice, nullptr}, // Step::Setregid
    {"setreuid", CallIds::UidTwice, nullptr}, // Step::Setreuid
    {"setegid", CallIds::Gid, nullptr}, // Step::Setegid
    {"seteuid", CallIds::Uid, nullptr}, // Step::Seteuid
    {"getresuid", CallIds::None, "the ids asked for were not taken"}, // Step::Ids
    {"capget", CallIds::None, "a capability outlived the change of ids"}, // Step::Capabilities
    {"getppid", CallIds::None, "the caller has ended"}, // Step::CallerGone
    {"unknown", CallIds::None, "no reason"}, // Step::Exec, whose lines name no call from here
};
static_assert(std::size(kStepTexts) == size_t(Step::Exec) + 1, "one text for each Step, in its order");

// A report read from a pipe may hold any number: one out of range reads as None's.
const StepText &stepText(Step step)
{
    const size_t index = size_t(step);
    return index < std::size(kStepTexts) ? kStepTexts[index] : kStepTexts[0];
}

void appendCall(Line *line, const StepText &text, gid_t gid, uid_t uid)
{
    line->append(text.call);
    if (text.ids == CallIds::None)
        return;
    const bool group = text.ids == CallIds::Gid || text.ids == CallIds::GidTwice;
    const long long id = group ? (long long)gid : (long long)uid;
    line->append("(");
    line->append(id);
    if (text.ids == CallIds::GidTwice || text.ids == CallIds::UidTwice) {
        line->append(", ");
        line->append(id);
    }
    line->append(")");
}

// The call's error, or the step's own reason where the call set none.
void appendWhy(Line *line, const Failure &failure, const StepText &text)
{
    if (failure.error != 0 || !text.reason)
        line->appendError(failure.error);
    else
        line->append(text.reason);
}

// "ezx-exec: cannot run id: No such file or directory", "ezx-exec: cannot run id:
// setgid(233): Operation not permitted": the tool, the program, then the call where
// one failed.
void composeForTool(Line *line, const Failure &failure, const Start &start)
{
    line->append(start.tool);
    line->append(": cannot run ");
    line->append(start.argv[0]);
    line->append(": ");
    const StepText &text = stepText(failure.step);
    if (failure.step != Step::Exec && (failure.error != 0 || !text.reason)) {
        appendCall(line, text, start.gid, start.uid);
        line->append(": ");
    }
    appendWhy(line, failure, text);
}

// "::setgid(233) error: Operation not permitted", in the form of perror()'s
// "::execl error:" line; that one itself for a failed execve().
void compose(Line *line, const Failure &failure, const Start &start)
{
    if (start.tool) {
        composeForTool(line, failure, start);
        return;
    }
    if (failure.step == Step::Exec) {
        line->append(kExecErrorPrefix);
        line->append(": ");
        line->appendError(failure.error);
        return;
    }
    const StepText &text = stepText(failure.step);
    line->append("::");
    appendCall(line, text, start.gid, start.uid);
    line->append(" error: ");
    appendWhy(line, failure, text);
}

// Every disposition back to its default, the ignored ones above all: execve() keeps
// those. SIGKILL, SIGSTOP and the C library's own signals refuse the call.
void resetSignalDispositions()
{
    struct sigaction byDefault = {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        (void)::sigaction(sig, &byDefault, nullptr);
}

void unblockAllSignals()
{
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Before the identity change, while the child still holds the caller's rights.
void resetNiceness()
{
    errno = 0;
    const int niceness = ::getpriority(PRIO_PROCESS, 0);
    if (niceness != 0 && errno == 0)
        (void)::nice(-niceness);
}

// Closes what /proc/self/fd lists from 3 up, but keep; again until a pass finds
// nothing, as closing under a listing may skip entries.
bool closeListedDescriptors(int keep)
{
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return false;
    alignas(dirent64) char buffer[2048];
    for (bool closedSome = true; closedSome;) {
        closedSome = false;
        if (::lseek(dir, 0, SEEK_SET) != 0)
            break;
        ssize_t n;
        while ((n = ::getdents64(dir, buffer, sizeof buffer)) > 0) {
            for (ssize_t at = 0; at < n;) {
                const dirent64 *entry = reinterpret_cast<const dirent64 *>(buffer + at);
                at += entry->d_reclen;
                int fd = 0;
                const char *c = entry->d_name;
                for (; *c >= '0' && *c <= '9'; ++c)
                    fd = fd * 10 + (*c - '0');
                if (*c != '\0' || c == entry->d_name || fd < kFirstClosedFd || fd == dir || fd == keep)
                    continue;
                ::close(fd);
                closedSome = true;
            }
        }
        if (n < 0) {
            ::close(dir);
            return false;
        }
    }
    ::close(dir);
    return true;
}

// The last resort: every number a descriptor can have.
void closeUpToTheLimit(int keep)
{
    rlimit limit{};
    int highest = kDefaultMaxFds;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY
        && limit.rlim_max < rlim_t(kDefaultMaxFds))
        highest = int(limit.rlim_max);
    for (int fd = kFirstClosedFd; fd < highest; ++fd) {
        if (fd != keep)
            ::close(fd);
    }
}

// Nothing from 3 up reaches the program, and nothing but its own report pipe stays
// open in the child: another thread's child, made at the same time, would otherwise
// hold that thread's report pipe, and keep it waiting while stopped. Closed at once,
// before the change of ids, while no process of the new user can stop the child; in
// one or two calls, around the pipe; without close_range() (before Linux 5.9, or
// refused), by the list in /proc, or number by number.
void closeDescriptors(int keep)
{
    const unsigned first = kFirstClosedFd;
    const bool closed = keep < kFirstClosedFd
                            ? ::close_range(first, ~0U, 0) == 0
                            : (keep == kFirstClosedFd || ::close_range(first, unsigned(keep) - 1, 0) == 0)
                                  && ::close_range(unsigned(keep) + 1, ~0U, 0) == 0;
    if (closed)
        return;
    if (!closeListedDescriptors(keep))
        closeUpToTheLimit(keep);
}

// The line goes out at once where standard error has room for it. Where it has not
// (a full pipe nobody reads), a process of its own waits to write it, so that the
// caller, held until this child ends, is not held by its standard error too.
void writeLine(Line *line)
{
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    const bool room = ::poll(&out, 1, 0) == 1 && (out.revents & POLLOUT);
    // A plain fork, not the C library's: no fork handlers of the caller's run. The
    // writer may wait long: it holds none of the caller's descriptors meanwhile.
    if (!room) {
        closeDescriptors(-1);
        if (::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0) > 0)
            return;
    }
    line->writeTo(STDERR_FILENO);
}

// Told to the parent first, then on standard error, then the end.
[[noreturn]] void fail(const Start &start, Step step, int error)
{
    const Failure failure{step, error};
    while (start.reportFd >= 0 && ::write(start.reportFd, &failure, sizeof failure) < 0 && errno == EINTR) {
    }
    Line line;
    compose(&line, failure, start);
    writeLine(&line);
    ::_exit(kChildFailed);
}

// The kernel's calls, not the C library's: in a threaded caller those would change
// the ids of every thread of the caller too, through the memory this child shares.
// Where the kernel has 16-bit id calls too (32-bit ARM, i386), the 32-bit ones.
#ifdef SYS_setgid32
const long kSetgroups = SYS_setgroups32, kSetgid = SYS_setgid32, kSetuid = SYS_setuid32,
           kSetregid = SYS_setregid32, kSetreuid = SYS_setreuid32, kSetresgid = SYS_setresgid32,
           kSetresuid = SYS_setresuid32;
#else
const long kSetgroups = SYS_setgroups, kSetgid = SYS_setgid, kSetuid = SYS_setuid, kSetregid = SYS_setregid,
           kSetreuid = SYS_setreuid, kSetresgid = SYS_setresgid, kSetresuid = SYS_setresuid;
#endif

long idCall(long number, long a, long b = -1, long c = -1)
{
    return ::syscall(number, a, b, c);
}

// The six calls of sysexec::setSameGidUid(), each result looked at, so that a failure
// is told by the call that failed.
void takeIdentity(const Start &start)
{
    // Without this, a child of root would keep root's supplementary groups. A caller
    // without the right to change them may go on only if it holds none but the target.
    const gid_t groups[] = {start.gid};
    if (::syscall(kSetgroups, 1, groups) != 0) {
        const int error = errno;
        gid_t held[64];
        const int count = ::getgroups(64, held);
        for (int i = 0; i < count; ++i) {
            if (held[i] != start.gid)
                fail(start, Step::Groups, error);
        }
        if (count < 0)
            fail(start, Step::Groups, error);
    }
    const long gid = long(start.gid);
    const long uid = long(start.uid);
    if (idCall(kSetgid, gid) != 0)
        fail(start, Step::Setgid, errno);
    if (idCall(kSetuid, uid) != 0)
        fail(start, Step::Setuid, errno);
    if (idCall(kSetregid, gid, gid) != 0)
        fail(start, Step::Setregid, errno);
    if (idCall(kSetreuid, uid, uid) != 0)
        fail(start, Step::Setreuid, errno);
    // setegid() and seteuid() as the C library makes them.
    if (idCall(kSetresgid, -1, gid, -1) != 0)
        fail(start, Step::Setegid, errno);
    if (idCall(kSetresuid, -1, uid, -1) != 0)
        fail(start, Step::Seteuid, errno);
    // The saved ids too: one left at 0 would let the program take root back.
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0)
        fail(start, Step::Ids, errno);
    if (ruid != start.uid || euid != start.uid || suid != start.uid || rgid != start.gid || egid != start.gid
        || sgid != start.gid)
        fail(start, Step::Ids, 0);
}

struct Capabilities
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};

    bool get() { return ::syscall(SYS_capget, &header, sets) == 0; }
    bool set() { return ::syscall(SYS_capset, &header, sets) == 0; }
};

// A program of an unprivileged user gets no capability. The id change has cleared the
// permitted, effective and ambient sets unless securebits (SECBIT_NO_SETUID_FIXUP,
// SECBIT_KEEP_CAPS) kept them: then it does not start. The inheritable set survives
// any id change; emptying it also empties the ambient one, which the kernel keeps
// within both.
void dropCapabilities(const Start &start)
{
    Capabilities caps;
    if (!caps.get())
        fail(start, Step::Capabilities, errno);
    bool inheritable = false;
    for (__user_cap_data_struct &set : caps.sets) {
        if (set.effective || set.permitted)
            fail(start, Step::Capabilities, 0);
        inheritable = inheritable || set.inheritable;
        set.inheritable = 0;
    }
    if (inheritable && !caps.set())
        fail(start, Step::Capabilities, errno);
}

// After the id change, which clears the setting. A caller that ended before it was
// made would never send the signal: its pid is no longer the parent's.
void endWithCaller(const Start &start)
{
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != start.endWithCaller)
        fail(start, Step::CallerGone, 0);
}

} // namespace

void run(const Start &start)
{
    resetSignalDispositions();
    resetNiceness();
    closeDescriptors(start.reportFd);
    if (start.session != Session::Callers && ::setsid() < 0)
        fail(start, Step::Session, errno);
    // Taken while the session has none; the kernel refuses another session's terminal.
    if (start.session == Session::OwnWithTerminal && ::ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0)
        fail(start, Step::Terminal, errno);
    takeIdentity(start);
    // Root asked for is root given, with the capabilities that come with it.
    if (start.uid != 0)
        dropCapabilities(start);
    if (start.endWithCaller != 0)
        endWithCaller(start);
    unblockAllSignals();
    ::execve(start.argv[0], start.argv, start.envp);
    fail(start, Step::Exec, errno);
}

QByteArray describe(const Failure &failure, const Start &start)
{
    Line line;
    compose(&line, failure, start);
    return QByteArray(line.text(), qsizetype(line.size()));
}

} // namespace ExecChild
