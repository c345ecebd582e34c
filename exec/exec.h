// SPDX-License-Identifier: MIT
// sysexec (also as <sysexec.h>): starts a program as the phone's application user and group.
// Use: int pid = sysexec().exec("/usr/bin/prog"); then waitpid(pid, &status, 0): nothing waits for you.
#ifndef EXEC_H
#define EXEC_H

#include "ezx_exec_export.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Starts programs as children under a given group and user, by default the phone's
// application identity, at niceness 0 and with none of the caller's descriptors but
// 0, 1 and 2. A child starts with default signal dispositions and an empty signal
// mask; one of any user but root starts with no capability, and is not started at
// all where one would outlive the change of ids. A child that does not start its
// program says why in one line on standard error and ends with status 255.
class EZX_EXEC_EXPORT sysexec
{
public:
    // Callers: the child stays in the caller's session and process group, where it
    // runs under the caller's own ids.
    // Own: it leads a session of its own, without a controlling terminal, so that it
    // cannot reach the caller's terminal (TIOCSTI, /dev/tty) nor get its job signals.
    // A child of any other identity always does, whatever is asked.
    // Terminal: as Own, with the terminal on its standard input as the session's
    // controlling terminal: for a caller that made one for it (a pseudo-terminal's
    // slave). The kernel refuses a terminal another session controls, the caller's
    // own among them: then the child does not start.
    enum class Session { Callers, Own, Terminal };
    // Ends: the child is killed (SIGKILL) when the thread that started it ends, as a
    // program run by a command-line tool should be when the tool is killed.
    enum class CallerDeath { Survived, Ends };
    // The line of a child that does not start its program. Library: the one callers
    // know, "::execl error:: No such file or directory" or one that names the call
    // and the ids. Named: a command-line tool's, "NAME: cannot run PROGRAM: ...",
    // NAME the calling program's (program_invocation_short_name).
    enum class Report { Library, Named };

    // 233, the group of the phone's applications, which exec() starts programs in.
    int ezxGid() const { return 233; }
    // 2000, the user every phone application runs as, which exec() starts programs as.
    int ezxUid() const { return 2000; }
    // 518, the user of the phone's digital-rights service; nothing here uses it.
    int DRMUid() const { return 518; }

    // Acts on the calling process.
    void setSameGidUid(int gid, int uid);
    // Adds the NAME=VALUE entries to this process's own environment, in order.
    void setEnv(const QList<QByteArray> &env);

    // A null-terminated vector of qstrdup() copies; the caller frees it with freeStrings().
    char **stringListToStr(const QList<QByteArray> &list);
    // Frees such a vector, and each of its strings; nothing for null.
    static void freeStrings(char **strings);

    // The child's pid, or -1 with errno set when no child could be created.
    // The path is taken as bytes, whatever their encoding.
    // It returns once the child has started the program or given up, and in any case
    // within about a second: a child that takes other ids could be stopped by a
    // process of that user before it starts the program, and is not waited for
    // longer. A failure shows in the child's exit status 255 and its line on
    // standard error.
    int doExec(const QByteArray &path, int gid, int uid, const QList<QByteArray> &args,
               const QList<QByteArray> &env, Session session = Session::Callers);
    // The same, where CallerDeath::Ends has the child end with the thread that started it.
    int doExec(const QByteArray &path, int gid, int uid, const QList<QByteArray> &args,
               const QList<QByteArray> &env, Session session, CallerDeath callerDeath);
    // The same, where Report::Named has a child that does not start its program say so
    // as a command-line tool does.
    int doExec(const QByteArray &path, int gid, int uid, const QList<QByteArray> &args,
               const QList<QByteArray> &env, Session session, CallerDeath callerDeath, Report report);
    // The same for a path in the file-name encoding (QFile::encodeName).
    int doExec(const QString &path, int gid, int uid, const QList<QByteArray> &args,
               const QList<QByteArray> &env);
    // Keeps a literal path unambiguous between the two.
    int doExec(const char *path, int gid, int uid, const QList<QByteArray> &args,
               const QList<QByteArray> &env)
    {
        return doExec(QByteArray(path), gid, uid, args, env);
    }
    // Starts path as 2000/233 (ezxUid(), ezxGid()), with no argument beyond argument 0
    // and the caller's environment, as doExec() does.
    int exec(const QString &path);

    // The environment a child gets: the caller's, with the entries applied in order.
    static QList<QByteArray> childEnvironment(const QList<QByteArray> &env);
};

#endif
