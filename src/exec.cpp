#include "exec.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

extern char **environ;

namespace {

const int kFirstClosedFd = 3;
const int kLastClosedFd = 99;
const char kExecErrorPrefix[] = "::execl error:";

QByteArray variableName(const QByteArray &entry)
{
    const qsizetype eq = entry.indexOf('=');
    return eq < 0 ? entry : entry.left(eq);
}

void writeAll(int fd, const char *text)
{
    size_t left = std::strlen(text);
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

// perror() without stdio: the child must not touch locks a parent thread may hold.
void reportExecError(int error)
{
    const char *text = ::strerrordesc_np(error);
    writeAll(STDERR_FILENO, kExecErrorPrefix);
    writeAll(STDERR_FILENO, ": ");
    writeAll(STDERR_FILENO, text ? text : "Unknown error");
    writeAll(STDERR_FILENO, "\n");
}

bool identityIs(int gid, int uid)
{
    return ::getgid() == gid_t(gid) && ::getegid() == gid_t(gid) && ::getuid() == uid_t(uid)
           && ::geteuid() == uid_t(uid);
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

int sysexec::doExec(const QString &path, int gid, int uid, const QList<QByteArray> &args,
                    const QList<QByteArray> &env)
{
    // Everything the child needs is made here: after fork() it may not allocate.
    const QByteArray program = QFile::encodeName(path);
    QList<QByteArray> argList = args;
    argList.prepend(program);
    char **argv = stringListToStr(argList);
    char **envp = stringListToStr(childEnvironment(env));
    const gid_t groups[] = {gid_t(gid)};

    const pid_t pid = ::fork();
    if (pid == 0) {
        errno = 0;
        const int niceness = ::getpriority(PRIO_PROCESS, 0);
        (void)::nice(-niceness);
        for (int fd = kFirstClosedFd; fd <= kLastClosedFd; ++fd)
            ::close(fd);
        // Without this, a child of root would keep root's supplementary groups.
        (void)::setgroups(1, groups);
        setSameGidUid(gid, uid);
        if (!identityIs(gid, uid))
            ::_exit(-1);
        ::execve(program.constData(), argv, envp);
        reportExecError(errno);
        ::_exit(-1);
    }
    const int savedErrno = errno;
    freeStrings(argv);
    freeStrings(envp);
    errno = savedErrno;
    return pid < 0 ? -1 : int(pid);
}

int sysexec::exec(const QString &path)
{
    const QList<QByteArray> noArgs;
    const QList<QByteArray> noEnv;
    return doExec(path, ezxGid(), ezxUid(), noArgs, noEnv);
}
