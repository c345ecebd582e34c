// SPDX-License-Identifier: MIT
#ifndef EXECCHILD_H
#define EXECCHILD_H

#include <QByteArray>

#include <sys/types.h>

// The launcher's child from fork() to execve(), and what it tells its parent when it
// does not get there. Internal to the process launcher; not installed.
namespace ExecChild {

// The steps that can keep a child from starting its program, in the order it takes them.
enum class Step : int {
    None,
    Session,
    Terminal,
    Groups,
    Setgid,
    Setuid,
    Setregid,
    Setreuid,
    Setegid,
    Seteuid,
    Ids,          // every call succeeded, yet the ids are not the ones asked for
    Capabilities, // a capability outlived the change of ids
    CallerGone,   // the caller ended before the child could be tied to it
    Exec,         // the last: a table of their texts is indexed by Step
};

// The session the child starts its program in.
enum class Session {
    Callers,
    Own,             // setsid()
    OwnWithTerminal, // setsid(), standard input the new session's controlling terminal
};

// What a child writes on its report pipe when it does not start its program. The
// pipe is close-on-exec: it reads end of file once execve() has succeeded.
struct Failure
{
    Step step = Step::None;
    int error = 0; // errno, or 0 where the step names the reason
};

struct Start
{
    char **argv; // argv[0] is the program's path
    char **envp;
    gid_t gid;
    uid_t uid;
    Session session;
    pid_t endWithCaller; // the caller's pid, to die with it; 0 for not
    int reportFd;        // close-on-exec, kept until execve(); -1 for none
    const char *tool;    // the caller's name for a tool's line; null for the library's
};

// The child of vfork() or fork(). Written for vfork(), where it shares the caller's
// memory while the calling thread waits: it makes system calls only, raw ones where
// the C library would act on the caller's other threads (the id changes), and
// neither allocates nor takes a lock. Expects every signal blocked.
[[noreturn]] void run(const Start &start);

// The line the child writes on standard error, without its newline. The library's:
// one that names the call and the ids, or perror()'s "::execl error:" one. A tool's
// (tool set): "TOOL: cannot run PROGRAM: " and the reason, the call named where one
// failed.
QByteArray describe(const Failure &failure, const Start &start);

} // namespace ExecChild

#endif
