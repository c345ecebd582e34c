// probe OUT [ARG...]: writes what the process was started with to OUT, one fact a line.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <initializer_list>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 3;
    FILE *out = std::fopen(argv[1], "w");
    if (!out)
        return 4;
    std::fprintf(out, "ids %d %d %d %d\n", int(getuid()), int(geteuid()), int(getgid()), int(getegid()));
    gid_t groups[64];
    const int count = getgroups(64, groups);
    std::fprintf(out, "groups");
    for (int i = 0; i < count; ++i)
        std::fprintf(out, " %d", int(groups[i]));
    std::fprintf(out, "\nnice %d\n", getpriority(PRIO_PROCESS, 0));
    for (int fd : {0, 1, 2, 5, 150})
        std::fprintf(out, "fd%d %s\n", fd, fcntl(fd, F_GETFD) >= 0 ? "open" : "closed");
    for (int i = 0; i < argc; ++i)
        std::fprintf(out, "arg%d %s\n", i, argv[i]);
    for (const char *name : {"PROBE_A", "PROBE_B", "PROBE_KEEP"}) {
        const char *value = std::getenv(name);
        std::fprintf(out, "env %s %s\n", name, value ? value : "(unset)");
    }
    std::fclose(out);
    return 0;
}
