#include "exec.h"

#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <grp.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char **environ;

// The process launcher's events: unseen unless QT_LOGGING_RULES asks for "ezx.exec".
Q_LOGGING_CATEGORY(lcExec, "ezx.exec", QtWarningMsg)

namespace {

const int kFirstClosedFd = 3;
const int kLastClosedFd = 99;
const char kExecErrorPrefix[] = "::execl error:";
// The child's end when it does not start the program: exit status 255.
const int kChildFailed = -1;

QByteArray variableName(const QByteArray &entry)
{
    const qsizetype eq = entry.indexOf('=');
    return eq < 0 ? entry : entry.left(eq);
}

// A line built on the stack, so that the child writes it without allocating.
class Line
{
public:
    void append(const char *text)
    {
        while (*text && m_size < sizeof m_text - 1)
            m_text[m_size++] = *text++;
    }
    void append(int number)
    {
        char digits[12];
        size_t n = 0;
        unsigned magnitude = number < 0 ? 0u - unsigned(number) : unsigned(number);
        do {
            digits[n++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude > 0);
        if (number < 0)
            digits[n++] = '-';
        while (n > 0 && m_size < sizeof m_text - 1)
            m_text[m_size++] = digits[--n];
    }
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
    char m_text[256];
    size_t m_size = 0;
};

// perror()'s line without stdio: the child must not touch locks a parent thread may
// hold. The text is the C locale's, as translating it would allocate.
void reportExecError(int error)
{
    Line line;
    line.append(kExecErrorPrefix);
    line.append(": ");
    if (const char *text = ::strerrordesc_np(error)) {
        line.append(text);
    } else {
        line.append("Unknown error ");
        line.append(error);
    }
    line.writeTo(STDERR_FILENO);
}

bool identityIs(int gid, int uid)
{
    return ::getgid() == gid_t(gid) && ::getegid() == gid_t(gid) && ::getuid() == uid_t(uid)
           && ::geteuid() == uid_t(uid);
}

// What posix_spawn() gives with POSIX_SPAWN_SETSIGDEF for every signal: nothing the
// caller caught or ignored stays so. SIGKILL, SIGSTOP and the C library's own
// signals refuse the call and have nothing to reset.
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

struct Capabilities
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};

    bool get() { return ::syscall(SYS_capget, &header, sets) == 0; }
    bool set() { return ::syscall(SYS_capset, &header, sets) == 0; }
};

// Empties the two sets that would carry a capability across execve() to a program
// of an unprivileged user. Lowering them needs no privilege.
bool dropInheritableCapabilities()
{
    // EINVAL: a kernel without ambient sets.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        return false;
    Capabilities caps;
    if (!caps.get())
        return false;
    for (__user_cap_data_struct &set : caps.sets)
        set.inheritable = 0;
    return caps.set();
}

// After the id change: securebits such as SECBIT_NO_SETUID_FIXUP or SECBIT_KEEP_CAPS
// let a capability survive it.
bool holdsNoCapability()
{
    Capabilities caps;
    if (!caps.get())
        return false;
    for (const __user_cap_data_struct &set : caps.sets) {
        if (set.effective || set.permitted || set.inheritable)
            return false;
    }
    for (int cap = 0; cap < 64; ++cap) {
        const int raised = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
        if (raised < 0) // past the last capability, or no ambient sets at all
            return errno == EINVAL;
        if (raised)
            return false;
    }
    return true;
}

struct ChildStart
{
    char **argv; // argv[0] is the program's path
    char **envp;
    int gid;
    int uid;
    sysexec::Session session;
};

// The child, from fork() to execve(): system calls only, as it may not allocate.
// Signals stay blocked until just before execve().
[[noreturn]] void startProgram(sysexec &launcher, const ChildStart &start)
{
    resetSignalDispositions();
    errno = 0;
    const int niceness = ::getpriority(PRIO_PROCESS, 0);
    (void)::nice(-niceness);
    for (int fd = kFirstClosedFd; fd <= kLastClosedFd; ++fd)
        ::close(fd);
    if (start.session == sysexec::Session::Own && ::setsid() < 0)
        ::_exit(kChildFailed);
    if (!dropInheritableCapabilities())
        ::_exit(kChildFailed);
    // Without this, a child of root would keep root's supplementary groups.
    const gid_t groups[] = {gid_t(start.gid)};
    (void)::setgroups(1, groups);
    launcher.setSameGidUid(start.gid, start.uid);
    if (!identityIs(start.gid, start.uid) || !holdsNoCapability())
        ::_exit(kChildFailed);
    unblockAllSignals();
    ::execve(start.argv[0], start.argv, start.envp);
    reportExecError(errno);
    ::_exit(kChildFailed);
}

} // namespace

void sysexec::setSameGidUid(int gid, int uid)
{
    (void)::setgid(gid);
    (void)::setuid(uid);
    (void)::setregid(gid, gid);
    (void)::setreuid(uid, uid);
    (void)::setegid(gid);
    (void)::seteuid(uid);
}

void sysexec::setEnv(const QList<QByteArray> &env)
{
    for (const QByteArray &entry : env) {
        if (!entry.isNull())
            (void)::putenv(qstrdup(entry.constData()));
    }
}

char **sysexec::stringListToStr(const QList<QByteArray> &list)
{
    char **strings = new char *[size_t(list.size()) + 1];
    for (qsizetype i = 0; i < list.size(); ++i)
        strings[i] = qstrdup(list.at(i).isNull() ? "" : list.at(i).constData());
    strings[list.size()] = nullptr;
    return strings;
}

void sysexec::freeStrings(char **strings)
{
    if (!strings)
        return;
    for (char **p = strings; *p; ++p)
        delete[] *p;
    delete[] strings;
}

QList<QByteArray> sysexec::childEnvironment(const QList<QByteArray> &env)
{
    QList<QByteArray> result;
    for (char **p = environ; p && *p; ++p)
        result.append(QByteArray(*p));
    for (const QByteArray &entry : env) {
        if (entry.isEmpty())
            continue;
        const QByteArray name = variableName(entry);
        result.removeIf([&name](const QByteArray &have) { return variableName(have) == name; });
        // Like putenv(): an entry without "=" only takes the variable away.
        if (entry.contains('='))
            result.append(entry);
    }
    return result;
}

int sysexec::doExec(const QByteArray &path, int gid, int uid, const QList<QByteArray> &args,
                    const QList<QByteArray> &env, Session session)
{
    // Everything the child needs is made here: after fork() it may not allocate.
    QList<QByteArray> argList = args;
    argList.prepend(path);
    const ChildStart start{stringListToStr(argList), stringListToStr(childEnvironment(env)), gid, uid, session};

    // So that no handler of the caller's runs in the child before the reset.
    sigset_t all;
    sigset_t callers;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &callers);
    const pid_t pid = ::fork();
    if (pid == 0)
        startProgram(*this, start);
    const int savedErrno = errno;
    ::pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    freeStrings(start.argv);
    freeStrings(start.envp);
    if (pid < 0)
        qCDebug(lcExec, "cannot start %s: %s", path.constData(), std::strerror(savedErrno));
    else
        qCDebug(lcExec, "started %s as user %d, group %d: pid %d", path.constData(), uid, gid, int(pid));
    errno = savedErrno;
    return pid < 0 ? -1 : int(pid);
}

int sysexec::doExec(const QString &path, int gid, int uid, const QList<QByteArray> &args,
                    const QList<QByteArray> &env)
{
    return doExec(QFile::encodeName(path), gid, uid, args, env);
}

int sysexec::exec(const QString &path)
{
    const QList<QByteArray> noArgs;
    const QList<QByteArray> noEnv;
    return doExec(path, ezxGid(), ezxUid(), noArgs, noEnv);
}
