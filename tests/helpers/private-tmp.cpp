// SPDX-License-Identifier: MIT
// private-tmp [--keep DIR]... PROGRAM [ARG...]: runs PROGRAM (a path) with a /tmp of its
// own, an empty tmpfs in a mount namespace of its own, so that it neither sees nor changes
// what the machine's /tmp holds. Root gets the mount namespace alone; anyone else gets it
// inside a user namespace that maps their own uid and gid to themselves, so PROGRAM still
// runs as whoever started it, without privilege. Each DIR, and the working directory, that
// lies under /tmp stays at its path. Where no namespace can be had, it exits with
// kNoNamespace, which the tests take as a skip.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

enum Exit {
    kFailed = 125,     // bad usage, or the namespace is there but cannot be set up
    kCannotRun = 126,  // PROGRAM is there but cannot be started
    kNotFound = 127,   // no PROGRAM
    // Above any Qt test's own status, so that a skip is never taken for a count of failures.
    kNoNamespace = EZX_NO_NAMESPACE
};

const char kName[] = "private-tmp";

[[noreturn]] void die(int code, const char *call, const std::string &what = std::string())
{
    const int saved = errno;
    if (what.empty())
        std::fprintf(stderr, "%s: %s: %s\n", kName, call, std::strerror(saved));
    else
        std::fprintf(stderr, "%s: %s %s: %s\n", kName, call, what.c_str(), std::strerror(saved));
    if (code == kNoNamespace)
        std::fprintf(stderr, "%s: no /tmp of its own can be had here; not running the program\n", kName);
    std::exit(code);
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: %s [--keep DIR]... PROGRAM [ARG...]\n", kName);
    std::exit(kFailed);
}

bool isUnder(const std::string &path, const std::string &dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::string resolved(const char *path)
{
    char buffer[PATH_MAX];
    if (!::realpath(path, buffer))
        die(kFailed, "realpath", path);
    return buffer;
}

void writeProcFile(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        die(kNoNamespace, "open", path);
    if (::write(fd, text.data(), text.size()) != ssize_t(text.size()))
        die(kNoNamespace, "write", path);
    ::close(fd);
}

// Root needs no user namespace, and must not have one: its tests change identity for real.
void enterNamespaces()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid == 0) {
        if (::unshare(CLONE_NEWNS) != 0)
            die(kNoNamespace, "unshare(CLONE_NEWNS)");
        return;
    }
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        die(kNoNamespace, "unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    // An unprivileged gid_map is accepted only once setgroups is denied.
    writeProcFile("/proc/self/setgroups", "deny");
    writeProcFile("/proc/self/uid_map", std::to_string(uid) + ' ' + std::to_string(uid) + " 1");
    writeProcFile("/proc/self/gid_map", std::to_string(gid) + ' ' + std::to_string(gid) + " 1");
}

// Every component of path below root, made as a plain folder in the new /tmp.
void makeFolders(const std::string &root, const std::string &path)
{
    for (size_t slash = path.find('/', root.size() + 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            die(kFailed, "mkdir", part);
        if (slash == std::string::npos)
            return;
    }
}

struct Kept
{
    std::string path;
    int fd = -1;
};

} // namespace

int main(int argc, char **argv)
{
    static const option options[] = {{"keep", required_argument, nullptr, 'k'}, {nullptr, 0, nullptr, 0}};
    std::vector<std::string> wanted;
    int opt;
    while ((opt = ::getopt_long(argc, argv, "+k:", options, nullptr)) != -1) {
        if (opt != 'k')
            usage();
        wanted.push_back(optarg);
    }
    if (optind >= argc)
        usage();

    char cwdBuffer[PATH_MAX];
    if (!::getcwd(cwdBuffer, sizeof cwdBuffer))
        die(kFailed, "getcwd");
    const std::string cwd = cwdBuffer;
    const std::string tmp = resolved("/tmp");
    wanted.push_back(cwd);

    std::vector<std::string> paths;
    for (const std::string &dir : wanted) {
        paths.push_back(resolved(dir.c_str()));
        if (paths.back() == tmp) {
            errno = EINVAL;
            die(kFailed, "--keep", paths.back() + " (the whole of /tmp)");
        }
    }
    // Outermost first: a folder inside one already kept comes along with it.
    std::sort(paths.begin(), paths.end());
    std::vector<Kept> kept;
    for (const std::string &path : paths) {
        const bool covered = std::any_of(kept.begin(), kept.end(), [&](const Kept &one) {
            return path == one.path || isUnder(path, one.path);
        });
        if (isUnder(path, tmp) && !covered)
            kept.push_back({path});
    }

    enterNamespaces();
    // Nothing mounted here may reach the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        die(kNoNamespace, "mount", "/ private");
    // Taken in the new namespace, before the tmpfs hides them: a bind mount takes its
    // source only from the caller's own namespace.
    for (Kept &one : kept) {
        one.fd = ::open(one.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (one.fd < 0)
            die(kFailed, "open", one.path);
    }
    if (::mount("tmpfs", tmp.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        die(kNoNamespace, "mount tmpfs on", tmp);
    for (const Kept &one : kept) {
        makeFolders(tmp, one.path);
        const std::string source = "/proc/self/fd/" + std::to_string(one.fd);
        if (::mount(source.c_str(), one.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            die(kFailed, "bind mount", one.path);
        ::close(one.fd);
    }
    if (::chdir(cwd.c_str()) != 0)
        die(kFailed, "chdir", cwd);

    ::execv(argv[optind], argv + optind);
    die(errno == ENOENT ? kNotFound : kCannotRun, "execv", argv[optind]);
}
