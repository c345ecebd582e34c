// SPDX-License-Identifier: MIT
// as-user [--nice N] [--ids UID GID] [--passwd FILE] PROGRAM [ARG...]: runs PROGRAM
// at that niceness and under those ids, with no supplementary groups, and with FILE
// in place of /etc/passwd (in a mount namespace of its own).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--nice") == 0 && i + 1 < argc) {
            if (setpriority(PRIO_PROCESS, 0, std::atoi(argv[++i])) != 0) {
                std::perror("as-user: setpriority");
                return 120;
            }
        } else if (std::strcmp(argv[i], "--ids") == 0 && i + 2 < argc) {
            const uid_t uid = uid_t(std::atoi(argv[++i]));
            const gid_t gid = gid_t(std::atoi(argv[++i]));
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) {
                std::perror("as-user: ids");
                return 121;
            }
        } else if (std::strcmp(argv[i], "--passwd") == 0 && i + 1 < argc) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || mount(argv[++i], "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
                std::perror("as-user: passwd");
                return 124;
            }
        } else {
            break;
        }
    }
    if (i >= argc)
        return 122;
    execv(argv[i], argv + i);
    std::perror("as-user: execv");
    return 123;
}
