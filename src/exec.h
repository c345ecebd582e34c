#ifndef EXEC_H
#define EXEC_H

#include "ezx_exec_export.h"

#include <QByteArray>
#include <QList>
#include <QString>

// Starts programs as children under a given group and user, by default the phone's
// application identity, at niceness 0 and without the caller's descriptors 3 to 99.
// A child starts with default signal dispositions, an empty signal mask and no
// capability; one that would keep a capability after the id change is not started.
class EZX_EXEC_EXPORT sysexec
{
public:
    // Callers: the child stays in the caller's session and process group.
    // Own: it leads a session of its own, without a controlling terminal, so that it
    // cannot reach the caller's terminal (TIOCSTI, /dev/tty) nor get its job signals.
    enum class Session { Callers, Own };

    int ezxGid() const { return 233; }
    int ezxUid() const { return 2000; }
    int DRMUid() const { return 518; }

    // Acts on the calling process.
    void setSameGidUid(int gid, int uid);
    void setEnv(const QList<QByteArray> &env);

    // A null-terminated vector of qstrdup() copies; the caller frees it with freeStrings().
    char **stringListToStr(const QList<QByteArray> &list);
    static void freeStrings(char **strings);

    // The child's pid, or -1 with errno set when no child could be created.
    // The path is taken as bytes, whatever their encoding.
    int doExec(const QByteArray &path, int gid, int uid, const QList<QByteArray> &args,
               const QList<QByteArray> &env, Session session = Session::Callers);
    // The same for a path in the file-name encoding (QFile::encodeName).
    int doExec(const QString &path, int gid, int uid, const QList<QByteArray> &args,
               const QList<QByteArray> &env);
    // Keeps a literal path unambiguous between the two.
    int doExec(const char *path, int gid, int uid, const QList<QByteArray> &args,
               const QList<QByteArray> &env)
    {
        return doExec(QByteArray(path), gid, uid, args, env);
    }
    int exec(const QString &path);

    // The environment a child gets: the caller's, with the entries applied in order.
    static QList<QByteArray> childEnvironment(const QList<QByteArray> &env);
};

#endif
