// SPDX-License-Identifier: MIT
#include "exec.h"
#include "execchild.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QLoggingCategory>
#include <QVarLengthArray>

#include <cerrno>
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

// How long a caller that logs waits for its child to start the program or give up:
// far more than set-up and execve() take, short of a hang.
const int kStartDeadlineMs = 10000;

// The child's report: nothing once execve() has closed the pipe, or why it did not
// start. A child that says nothing in time is taken as started.
ExecChild::Failure readReport(int fd)
{
    ExecChild::Failure failure;
    QDeadlineTimer deadline(kStartDeadlineMs);
    for (;;) {
        pollfd in{fd, POLLIN, 0};
        const int ready = ::poll(&in, 1, int(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return failure;
        const ssize_t n = ::read(fd, &failure, sizeof failure);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != ssize_t(sizeof failure))
            failure = ExecChild::Failure();
        return failure;
    }
}

void logStart(const QByteArray &path, int gid, int uid, pid_t pid, int forkErrno, const int report[2])
{
    ::close(report[1]);
    const ExecChild::Failure failure = pid > 0 ? readReport(report[0]) : ExecChild::Failure();
    ::close(report[0]);
    if (pid < 0)
        qCDebug(lcExec, "cannot start %s: %s", path.constData(), std::strerror(forkErrno));
    else if (failure.step != ExecChild::Step::None)
        qCDebug(lcExec, "did not start %s as user %d, group %d (pid %d ends with 255): %s", path.constData(), uid,
                gid, int(pid), ExecChild::describe(failure, gid_t(gid), uid_t(uid)).constData());
    else
        qCDebug(lcExec, "started %s as user %d, group %d: pid %d", path.constData(), uid, gid, int(pid));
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
    // Only a log that tells starts needs the child's report. vfork() already waits for
    // the child, but where it is a fork() (under emulation, say) the pipe still tells.
    const bool told = lcExec().isDebugEnabled();
    int report[2] = {-1, -1};
    if (told && ::pipe2(report, O_CLOEXEC) != 0) {
        const int savedErrno = errno;
        qCDebug(lcExec, "cannot start %s: pipe2: %s", path.constData(), std::strerror(savedErrno));
        errno = savedErrno;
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
                                 session == Session::Own || !runsAs(gid, uid),
                                 callerDeath == CallerDeath::Ends ? ::getpid() : 0,
                                 report[1]};

    // So that no handler of the caller's runs in the child, in the caller's memory,
    // before the reset.
    sigset_t all;
    sigset_t callers;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &callers);
    // vfork(): no copy of the caller's page tables, the bulk of a fork(). This thread
    // waits until the child has started the program or ended. The child's system
    // calls write errno, which it shares: the caller's is given back after.
    const int callersErrno = errno;
    const pid_t pid = ::vfork();
    if (pid == 0)
        ExecChild::run(start);
    const int forkErrno = pid < 0 ? errno : 0;
    ::pthread_sigmask(SIG_SETMASK, &callers, nullptr);
    if (told)
        logStart(path, gid, uid, pid, forkErrno, report);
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
