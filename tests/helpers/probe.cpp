// SPDX-License-Identifier: MIT
// probe [ARG...]: writes what the process was started with to the file named by
// PROBE_OUT, one fact a line; its whole environment last, "environ ENTRY" each.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    const char *path = std::getenv("PROBE_OUT");
    if (!path)
        return 3;
    // Standard descriptors, and any named by a numeric argument: looked at before the
    // output takes the lowest free one.
    std::string descriptors;
    const auto describe = [&descriptors](long fd) {
        descriptors += "fd" + std::to_string(fd) + (fcntl(int(fd), F_GETFD) >= 0 ? " open\n" : " closed\n");
    };
    for (long fd = 0; fd < 3; ++fd)
        describe(fd);
    for (int i = 1; i < argc; ++i) {
        char *end = nullptr;
        const long fd = std::strtol(argv[i], &end, 10);
        if (*argv[i] && !*end)
            describe(fd);
    }
    FILE *out = std::fopen(path, "w");
    if (!out)
        return 4;
    std::fprintf(out, "ids %d %d %d %d\n", int(getuid()), int(geteuid()), int(getgid()), int(getegid()));
    gid_t groups[64];
    const int count = getgroups(64, groups);
    std::fprintf(out, "groups");
    for (int i = 0; i < count; ++i)
        std::fprintf(out, " %d", int(groups[i]));
    std::fprintf(out, "\nnice %d\n", getpriority(PRIO_PROCESS, 0));
    std::fputs(descriptors.c_str(), out);
    for (int i = 0; i < argc; ++i)
        std::fprintf(out, "arg%d %s\n", i, argv[i]);
    for (const char *name : {"PROBE_A", "PROBE_B", "PROBE_KEEP"}) {
        const char *value = std::getenv(name);
        std::fprintf(out, "env %s %s\n", name, value ? value : "(unset)");
    }
    for (char **entry = environ; entry && *entry; ++entry)
        std::fprintf(out, "environ %s\n", *entry);
    std::fclose(out);
    return 0;
}
