// sysexec-caller [OPTION...] PROGRAM [ARG...]: puts itself in the state the options
// name, starts PROGRAM through sysexec under the application identity, waits for it
// and exits with its status (128 + the signal number when it was killed).
//   --own-ids           start it under this process's own ids instead
//   --ignore SIG        ignore signal SIG
//   --block SIG         block signal SIG
//   --inheritable CAP   add capability CAP to the inheritable set
//   --ambient CAP       raise CAP in the ambient set (adding it to the inheritable set)
//   --securebits BITS   set the securebits to BITS
#include "exec.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int kSetupFailed = 120;
const int kUsage = 121;

bool addInheritable(int cap)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[cap / 32].inheritable |= 1u << (cap % 32);
    return syscall(SYS_capset, &header, data) == 0;
}

bool setUp(const char *option, const char *value)
{
    const int number = std::atoi(value);
    if (std::strcmp(option, "--ignore") == 0)
        return std::signal(number, SIG_IGN) != SIG_ERR;
    if (std::strcmp(option, "--block") == 0) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, number);
        return sigprocmask(SIG_BLOCK, &set, nullptr) == 0;
    }
    if (std::strcmp(option, "--inheritable") == 0)
        return addInheritable(number);
    if (std::strcmp(option, "--ambient") == 0)
        return addInheritable(number) && prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, number, 0, 0) == 0;
    if (std::strcmp(option, "--securebits") == 0)
        return prctl(PR_SET_SECUREBITS, number, 0, 0, 0) == 0;
    errno = EINVAL;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    sysexec launcher;
    int gid = launcher.ezxGid();
    int uid = launcher.ezxUid();
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--own-ids") == 0) {
            gid = int(getgid());
            uid = int(getuid());
        } else if (i + 1 >= argc) {
            return kUsage;
        } else if (!setUp(argv[i], argv[i + 1])) {
            std::fprintf(stderr, "sysexec-caller: %s %s: %s\n", argv[i], argv[i + 1], std::strerror(errno));
            return kSetupFailed;
        } else {
            ++i;
        }
    }
    if (i >= argc)
        return kUsage;
    QList<QByteArray> args;
    for (int k = i + 1; k < argc; ++k)
        args.append(QByteArray(argv[k]));
    const int pid = launcher.doExec(QByteArray(argv[i]), gid, uid, args, {});
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return kSetupFailed;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
