// ezx-exec: run a program under the phone's application identity and wait for it.
#include "exec.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>

namespace {

const int kUsage = 2;
const int kCannotStart = 1;

int usage(const char *why)
{
    std::fprintf(stderr,
                 "ezx-exec: %s\n"
                 "usage: ezx-exec [-e NAME=VALUE]... PROGRAM [ARG...]\n",
                 why);
    return kUsage;
}

int exitStatusOf(int status)
{
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

} // namespace

int main(int argc, char **argv)
{
    QList<QByteArray> env;
    int i = 1;
    for (; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg != "-e")
            break;
        if (i + 1 >= argc)
            return usage("-e needs NAME=VALUE");
        const QByteArray entry(argv[++i]);
        if (entry.indexOf('=') <= 0)
            return usage("-e needs NAME=VALUE");
        env.append(entry);
    }
    if (i >= argc)
        return usage("no program given");
    if (argv[i][0] == '-' && std::strcmp(argv[i - 1], "--") != 0)
        return usage("unknown option");

    QList<QByteArray> args;
    for (int k = i + 1; k < argc; ++k)
        args.append(QByteArray(argv[k]));

    sysexec launcher;
    const int pid = launcher.doExec(QFile::decodeName(argv[i]), launcher.ezxGid(), launcher.ezxUid(),
                                    args, env);
    if (pid < 0) {
        std::fprintf(stderr, "ezx-exec: cannot start %s: %s\n", argv[i], std::strerror(errno));
        return kCannotStart;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "ezx-exec: lost %s: %s\n", argv[i], std::strerror(errno));
            return kCannotStart;
        }
    }
    return exitStatusOf(status);
}
