// SPDX-License-Identifier: MIT
#ifndef EXECARGS_H
#define EXECARGS_H

#include <QByteArray>
#include <QList>
#include <optional>

// The ezx-exec command line, apart from its main() so that the tests and the fuzz
// target take it apart in-process. Everything stays bytes, whatever its encoding.
namespace EzxExecArgs {

struct Command
{
    enum Action { Run, Help, Version };
    Action action = Run;
    bool resetEnv = false; // a login's environment of the application user first
    bool pty = true;       // a terminal of its own where standard input is one
    QList<QByteArray> env; // NAME=VALUE entries, in order
    QByteArray program;    // a path, used as given
    QList<QByteArray> args; // the program's own, untouched
};

// The command for a whole argv (argv[0] is ezx-exec's own name), or nothing with
// *error set. Options end at the first argument that is none, or after "--".
// Uses getopt(): not reentrant; argv is left as it was.
std::optional<Command> parse(int argc, char **argv, QByteArray *error);

extern const char usage[]; // one line, for a wrong command line
extern const char help[];  // what --help prints

} // namespace EzxExecArgs

#endif
