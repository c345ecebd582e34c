// SPDX-License-Identifier: MIT
#include "execargs.h"

#include <getopt.h>

namespace EzxExecArgs {

const char usage[] = "usage: ezx-exec [--reset-env] [--no-pty] [-e NAME=VALUE]... [--] PROGRAM [ARG...]\n";

const char help[] =
    "usage: ezx-exec [--reset-env] [--no-pty] [-e NAME=VALUE]... [--] PROGRAM [ARG...]\n"
    "Runs PROGRAM (a path, not looked up in PATH) as user 2000 and group 233, with\n"
    "no supplementary group, no capability and no descriptor of the caller's but\n"
    "0, 1 and 2, in a session of its own, and waits for it. With a terminal on\n"
    "standard input, the program gets a terminal of its own (a pseudo-terminal)\n"
    "in place of the caller's, relayed to and from it; what it leaves there is\n"
    "hung up when it ends. SIGINT, SIGTERM, SIGHUP and SIGQUIT are passed on to it,\n"
    "and it is continued if stopped; Ctrl-Z stops it with ezx-exec, and a SIGCONT\n"
    "goes on to it; when ezx-exec is killed, even by SIGKILL, the program is too.\n"
    "      --reset-env       start from the environment of a login of user 2000:\n"
    "                        TERM kept, HOME, USER, LOGNAME, SHELL and PATH set\n"
    "      --no-pty          give the program the caller's terminal itself\n"
    "  -e, --env NAME=VALUE  add NAME=VALUE to its environment (may be repeated)\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "Exit status: the program's, or 128 + N when signal N ended it; 0 for --help\n"
    "and --version; 1 when no child could be created or the start could not be\n"
    "prepared; 2 for bad usage; 255 when the program could not be started. Each\n"
    "failure is one line on standard error that names the program and what failed\n"
    "(\"ezx-exec: cannot run id: No such file or directory\").\n";

namespace {

// "+": the program's own options are its own. ":": a missing argument is told apart.
const char kShortOptions[] = "+:e:hV";
enum LongOnly { kResetEnv = 256, kNoPty };
const option kLongOptions[] = {
    {"reset-env", no_argument, nullptr, kResetEnv},
    {"no-pty", no_argument, nullptr, kNoPty},
    {"env", required_argument, nullptr, 'e'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// What getopt() refused, in the words of the argument it came in.
QByteArray refusal(int option, const QByteArray &given)
{
    if (option == ':')
        return "option '" + given + "' requires an argument";
    if (!given.startsWith("--"))
        return QByteArray("unknown option '-") + char(optopt) + "'";
    if (optopt != 0)
        return "option '" + given + "' takes no argument";
    return "unknown option '" + given + "'";
}

std::optional<Command> fail(QByteArray *error, const QByteArray &why)
{
    *error = why;
    return std::nullopt;
}

} // namespace

std::optional<Command> parse(int argc, char **argv, QByteArray *error)
{
    if (argc < 1)
        return fail(error, "no program given");
    Command command;
    optind = 0; // a fresh scan, also of another argv
    opterr = 0;
    for (;;) {
        const int scanning = optind > 0 ? optind : 1;
        const int option = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr);
        if (option == -1)
            break;
        switch (option) {
        case 'e': {
            const QByteArray entry(optarg);
            if (entry.indexOf('=') <= 0)
                return fail(error, "-e needs NAME=VALUE, not '" + entry + "'");
            command.env.append(entry);
            break;
        }
        case kResetEnv:
            command.resetEnv = true;
            break;
        case kNoPty:
            command.pty = false;
            break;
        case 'h':
            command.action = Command::Help;
            return command;
        case 'V':
            command.action = Command::Version;
            return command;
        default:
            return fail(error, refusal(option, QByteArray(argv[scanning])));
        }
    }
    if (optind >= argc)
        return fail(error, "no program given");
    command.program = QByteArray(argv[optind]);
    for (int i = optind + 1; i < argc; ++i)
        command.args.append(QByteArray(argv[i]));
    return command;
}

} // namespace EzxExecArgs
