// SPDX-License-Identifier: MIT
#include "exec.h"
#include "execchild.h"
#include "ezxerrnokeeper.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QVarLengthArray>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

extern char **environ;

// The process launcher's events: unseen unless QT_LOGGING_RULES asks for "ezx.exec".
Q_LOGGING_CATEGORY(lcExec, "ezx.exec", QtWarningMsg)

namespace {

QByteArray variableName(const QByteArray &entry)
{
    const qsizetype eq = entry.indexOf('=');
    return eq < 0 ? entry : entry.left(eq);
}

bool runsAs(int gid, int uid)
{
    return ::getuid() == uid_t(uid) && ::geteuid() == uid_t(uid) && ::getgid() == gid_t(gid)
           && ::getegid() == gid_t(gid);
}

// Real, effective and saved: a child that keeps them all takes no other identity.
bool holdsOnly(int gid, int uid)
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    return ::getresuid(&ruid, &euid, &suid) == 0 && ::getresgid(&rgid, &egid, &sgid) == 0 && ruid == uid_t(uid)
           && euid == uid_t(uid) && suid == uid_t(uid) && rgid == gid_t(gid) && egid == gid_t(gid)
           && sgid == gid_t(gid);
}

// How long a caller waits for its child to start the program or give up: set-up and
// execve() take well under a millisecond; a child that says nothing for this long
// has been stopped, by a process of the user it became, say, and holds the caller no
// longer.
constexpr std::chrono::milliseconds kStartDeadline{1000};

// A child of another identity leads a session of its own whatever is asked: it may
// not reach the caller's terminal.
ExecChild::Session childSession(sysexec::Session session, int gid, int uid)
{
    if (session == sysexec::Session::Terminal)
        return ExecChild::Session::OwnWithTerminal;
    return session == sysexec::Session::Own || !runsAs(gid, uid) ? ExecChild::Session::Own
                                                                 : ExecChild::Session::Callers;
}

enum class StartOutcome { Started, Failed, Silent };

struct StartReport
{
    StartOutcome outcome = StartOutcome::Silent;
    ExecChild::Failure failure;
};

// The child's report: end of file once execve() has closed the pipe, or why it did
// not start; nothing at all from a child that was stopped before either.
StartReport readReport(int fd)
{
    StartReport report;
    const QDeadlineTimer deadline(kStartDeadline);
    for (;;) {
        pollfd in{fd, POLLIN, 0};
        const int ready = ::poll(&in, 1, int(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return report;
        const ssize_t n = ::read(fd, &report.failure, sizeof report.failure);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            report.outcome = StartOutcome::Started;
        else if (n == ssize_t(sizeof report.failure))
            report.outcome = StartOutcome::Failed;
        return report;
    }
}

void awaitStart(const ExecChild::Start &start, pid_t pid, int forkErrno, const int report[2])
{
    ::close(report[1]);
    const StartReport got = pid > 0 ? readReport(report[0]) : StartReport();
    ::close(report[0]);
    const char *path = start.argv[0];
    const int uid = int(start.uid);
    const int gid = int(start.gid);
    if (pid < 0) {
        qCDebug(lcExec, "cannot start %s: %s", path, std::strerror(forkErrno));
        return;
    }
    switch (got.outcome) {
    case StartOutcome::Started:
        qCDebug(lcExec, "started %s as user %d, group %d: pid %d", path, uid, gid, int(pid));
        break;
    case StartOutcome::Failed:
        qCDebug(lcExec, "did not start %s as user %d, group %d (pid %d ends with 255): %s", path, uid, gid,
                int(pid), ExecChild::describe(got.failure, start).constData());
        break;
    case StartOutcome::Silent:
        qCWarning(lcExec, "not waiting longer for pid %d to start %s as user %d, group %d: no word from it in %lld ms "
                          "(stopped before its execve?)",
                  int(pid), path, uid, gid, (long long)kStartDeadline.count());
        break;
    }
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
    return doExec(path, gid, uid, args, env, session, CallerDeath::Survived);
}

int sysexec::doExec(const QByteArray &path, int gid, int uid, const QList<QByteArray> &args,
                    const QList<QByteArray> &env, Session session, CallerDeath callerDeath)
{
    return doExec(path, gid, uid, args, env, session, callerDeath, Report::Library);
}

int sysexec::doExec(const QByteArray &path, int gid, int uid, const QList<QByteArray> &args,
                    const QList<QByteArray> &env, Session session, CallerDeath callerDeath, Report report)
{
    // vfork() copies none of the caller's page tables, the bulk of a fork(), and holds
    // this thread in the kernel until the child has started the program or ended. That
    // is safe only for a child that keeps the caller's ids: one that has taken others
    // can be stopped by any process of its new user, and would hold the caller with it.
    // Such a child is fork()ed instead, and its report waited for, with a deadline.
    const bool shared = holdsOnly(gid, uid);
    // Where vfork() is a plain fork() (under emulation, say), the pipe still tells the log.
    const bool awaited = !shared || lcExec().isDebugEnabled();
    int reportPipe[2] = {-1, -1};
    if (awaited && ::pipe2(reportPipe, O_CLOEXEC) != 0) {
        const EzxErrnoKeeper keep;
        qCDebug(lcExec, "cannot start %s: pipe2: %s", path.constData(), std::strerror(errno));
        return -1;
    }
    // Everything the child needs is made here: it may not allocate.
    QVarLengthArray<char *, 16> argv;
    argv.append(const_cast<char *>(path.constData()));
    for (const QByteArray &arg : args)
        argv.append(const_cast<char *>(arg.constData()));
    argv.append(nullptr);
    const QList<QByteArray> childEnv = env.isEmpty() ? QList<QByteArray>() : childEnvironment(env);
    QVarLengthArray<char *, 1> envVector;
    for (const QByteArray &entry : childEnv)
        envVector.append(const_cast<char *>(entry.constData()));
    envVector.append(nullptr);
    const ExecChild::Start start{argv.data(),
                                 env.isEmpty() ? environ : envVector.data(),
                                 gid_t(gid),
                                 uid_t(uid),
                                 childSession(session, gid, uid),
                                 callerDeath == CallerDeath::Ends ? ::getpid() : 0,
                                 reportPipe[1],
                                 report == Report::Named ? program_invocation_short_name : nullptr};

    // So that no handler of the caller's runs in the child before the reset: in the
    // caller's memory under vfork(), under the child's ids under fork().
    sigset_t all;
    sigset_t callers;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &callers);
    // The child's system calls write errno, which a vfork() child shares: the caller's
    // is given back after. _Fork(): no fork handlers of the caller's run, in either.
    const int callersErrno = errno;
    const pid_t pid = shared ? ::vfork() : ::_Fork();
    if (pid == 0)
        ExecChild::run(start);
    const int forkErrno = pid < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    if (awaited)
        awaitStart(start, pid, forkErrno, reportPipe);
    errno = pid < 0 ? forkErrno : callersErrno;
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
