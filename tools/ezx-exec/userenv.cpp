// SPDX-License-Identifier: MIT
#include "userenv.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <vector>

namespace {

const char kDefaultHome[] = "/";
const char kDefaultShell[] = "/bin/sh";
// What login(1) gives a user who is not root.
const char kUserPath[] = "/usr/local/bin:/usr/bin:/bin";

struct Login
{
    std::string home = kDefaultHome;
    std::string name;
    std::string shell = kDefaultShell;
};

// Read before the environment goes: a lookup may read it (NSS, say).
bool lookUp(uid_t uid, Login *login)
{
    login->name = std::to_string(uid);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 && error != ENOENT && error != ESRCH && error != EBADF && error != EPERM) {
        errno = error;
        return false;
    }
    if (!found)
        return true;
    login->name = entry.pw_name;
    if (entry.pw_dir && *entry.pw_dir)
        login->home = entry.pw_dir;
    if (entry.pw_shell && *entry.pw_shell)
        login->shell = entry.pw_shell;
    return true;
}

} // namespace

bool resetEnvironment(uid_t uid)
{
    Login login;
    if (!lookUp(uid, &login))
        return false;
    const char *term = std::getenv("TERM");
    const std::string keptTerm = term ? term : "";
    if (::clearenv() != 0)
        return false;
    return (!term || ::setenv("TERM", keptTerm.c_str(), 1) == 0) && ::setenv("HOME", login.home.c_str(), 1) == 0
           && ::setenv("USER", login.name.c_str(), 1) == 0 && ::setenv("LOGNAME", login.name.c_str(), 1) == 0
           && ::setenv("SHELL", login.shell.c_str(), 1) == 0 && ::setenv("PATH", kUserPath, 1) == 0;
}
