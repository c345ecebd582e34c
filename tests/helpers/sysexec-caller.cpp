// SPDX-License-Identifier: MIT
// sysexec-caller [OPTION...] PROGRAM [ARG...]: puts itself in the state the options
// name, starts PROGRAM through sysexec under the application identity, waits for it
// and exits with its status (128 + the signal number when it was killed).
//   --own-ids           start it under this process's own ids instead
//   --ids GID:UID       start it under these ids instead
//   --exec              start it through sysexec::exec(), without arguments
//   --hold-fd FD        hold FD open (on /dev/null), not close-on-exec
//   --deny-close-range  make close_range() fail with ENOSYS, as before Linux 5.9
//   --deny CALL         make the system call CALL (setgroups, getgroups, setgid,
//                       setuid, setregid, setreuid, setresgid, setresuid, getresuid,
//                       capget) fail with EPERM
//   --session-terminal  start it with sysexec::Session::Terminal
//   --hide-proc         give this process a /proc with nothing in it (in a user
//                       namespace of its own unless root)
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
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const int kSetupFailed = 120;
const int kUsage = 121;
// No seccomp filter can be had here (a user-mode emulator takes none).
const int kNoFilter = 122;

#if defined(__x86_64__)
constexpr __u32 kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr __u32 kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr __u32 kAuditArch = AUDIT_ARCH_ARM;
#elif defined(__i386__)
constexpr __u32 kAuditArch = AUDIT_ARCH_I386;
#endif

bool addInheritable(int cap)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    data[cap / 32].inheritable |= 1u << (cap % 32);
    return syscall(SYS_capset, &header, data) == 0;
}

bool holdFd(int fd)
{
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull < 0 || dup2(devnull, fd) != fd)
        return false;
    return devnull == fd || close(devnull) == 0;
}

// A seccomp filter that answers close_range() with ENOSYS and lets everything else
// through.
bool denyCloseRange()
{
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof code / sizeof code[0], code};
    // Without CAP_SYS_ADMIN a filter is taken only from a process that can gain no
    // privilege by exec; the ids sysexec takes are not gained that way.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
           && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

bool writeFile(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    const int saved = errno;
    close(fd);
    errno = saved;
    return written;
}

// Anyone but root gets the mount namespace inside a user namespace that maps its own
// ids to themselves, and gives up the capabilities it holds there once /proc is hidden:
// it calls sysexec as unprivileged as it was.
bool enterMountNamespace()
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0)
        return unshare(CLONE_NEWNS) == 0;
    return unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && writeFile("/proc/self/setgroups", "deny")
           && writeFile("/proc/self/uid_map", std::to_string(uid) + ' ' + std::to_string(uid) + " 1")
           && writeFile("/proc/self/gid_map", std::to_string(gid) + ' ' + std::to_string(gid) + " 1");
}

bool dropCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    return syscall(SYS_capset, &header, data) == 0;
}

// The kernel's calls the child makes, under the names of the C library's: the 32-bit
// id calls where the kernel has 16-bit ones too.
int callNumber(const char *name)
{
    struct Call
    {
        const char *name;
        int number;
    };
#ifdef SYS_setgid32
    const Call calls[] = {{"setgroups", SYS_setgroups32}, {"getgroups", SYS_getgroups32}, {"setgid", SYS_setgid32},
                          {"setuid", SYS_setuid32},       {"setregid", SYS_setregid32},   {"setreuid", SYS_setreuid32},
                          {"setresgid", SYS_setresgid32}, {"setresuid", SYS_setresuid32}, {"getresuid", SYS_getresuid32},
                          {"capget", SYS_capget}};
#else
    const Call calls[] = {{"setgroups", SYS_setgroups}, {"getgroups", SYS_getgroups}, {"setgid", SYS_setgid},
                          {"setuid", SYS_setuid},       {"setregid", SYS_setregid},   {"setreuid", SYS_setreuid},
                          {"setresgid", SYS_setresgid}, {"setresuid", SYS_setresuid}, {"getresuid", SYS_getresuid},
                          {"capget", SYS_capget}};
#endif
    for (const Call &call : calls) {
        if (std::strcmp(call.name, name) == 0)
            return call.number;
    }
    return -1;
}

// A seccomp filter that answers each of the calls with EPERM.
bool denyCalls(const std::vector<int> &numbers)
{
    std::vector<sock_filter> code{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (int number : numbers) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __u32(number), 0, 1));
        code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{(unsigned short)code.size(), code.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0
           && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

bool hideProc()
{
    return enterMountNamespace() && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
           && mount("none", "/proc", "tmpfs", 0, nullptr) == 0 && (geteuid() == 0 || dropCapabilities());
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
    if (std::strcmp(option, "--hold-fd") == 0)
        return holdFd(number);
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
    bool throughExec = false;
    bool deny = false;
    std::vector<int> denied;
    sysexec::Session session = sysexec::Session::Callers;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--own-ids") == 0) {
            gid = int(getgid());
            uid = int(getuid());
        } else if (std::strcmp(argv[i], "--exec") == 0) {
            throughExec = true;
        } else if (std::strcmp(argv[i], "--deny-close-range") == 0) {
            deny = true;
        } else if (std::strcmp(argv[i], "--session-terminal") == 0) {
            session = sysexec::Session::Terminal;
        } else if (std::strcmp(argv[i], "--hide-proc") == 0) {
            if (!hideProc()) {
                std::fprintf(stderr, "sysexec-caller: --hide-proc: %s\n", std::strerror(errno));
                return kSetupFailed;
            }
        } else if (i + 1 >= argc) {
            return kUsage;
        } else if (std::strcmp(argv[i], "--ids") == 0) {
            if (std::sscanf(argv[++i], "%d:%d", &gid, &uid) != 2)
                return kUsage;
        } else if (std::strcmp(argv[i], "--deny") == 0) {
            const int number = callNumber(argv[++i]);
            if (number < 0)
                return kUsage;
            denied.push_back(number);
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
    // Last, so that nothing of the set-up meets the filter.
    if (deny && !denyCloseRange()) {
        std::fprintf(stderr, "sysexec-caller: --deny-close-range: %s\n", std::strerror(errno));
        return errno == EINVAL ? kNoFilter : kSetupFailed;
    }
    if (!denied.empty() && !denyCalls(denied)) {
        std::fprintf(stderr, "sysexec-caller: --deny: %s\n", std::strerror(errno));
        return errno == EINVAL ? kNoFilter : kSetupFailed;
    }
    const int pid = throughExec ? launcher.exec(QString::fromLocal8Bit(argv[i]))
                                : launcher.doExec(QByteArray(argv[i]), gid, uid, args, {}, session);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return kSetupFailed;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}
