// SPDX-License-Identifier: MIT
// Preloaded (LD_PRELOAD) into a Qt program under test, this answers from the program's
// own main event loop: each packet that arrives on the descriptor named by
// EZX_LOOP_PROBE_FD goes back the same way once the loop gets to it. A test so learns
// that the program runs its loop and has handled what reached it before the packet,
// without the program having to answer anything of its own. Programs without a Qt
// application object never hear of it.
#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kFdVariable[] = "EZX_LOOP_PROBE_FD";

// What this program starts runs as it would without the probe.
void leaveNoTrace()
{
    ::unsetenv(kFdVariable);
    Dl_info self;
    const char *preload = std::getenv("LD_PRELOAD");
    if (!preload || !::dladdr(reinterpret_cast<void *>(&leaveNoTrace), &self) || !self.dli_fname)
        return;
    std::string rest;
    const std::string list = preload;
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find_first_of(": ", start);
        if (end == std::string::npos)
            end = list.size();
        const std::string entry = list.substr(start, end - start);
        if (!entry.empty() && entry != self.dli_fname)
            rest += (rest.empty() ? "" : ":") + entry;
        start = end + 1;
    }
    if (rest.empty())
        ::unsetenv("LD_PRELOAD");
    else
        ::setenv("LD_PRELOAD", rest.c_str(), 1);
}

void echo(int fd, QSocketNotifier *notifier)
{
    char packet[256];
    const ssize_t got = ::recv(fd, packet, sizeof packet, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
        notifier->setEnabled(false);
        return;
    }
    if (got > 0)
        ::send(fd, packet, size_t(got), MSG_NOSIGNAL);
}

void startProbe()
{
    const char *named = std::getenv(kFdVariable);
    if (!named)
        return;
    char *end = nullptr;
    const long fd = std::strtol(named, &end, 10);
    leaveNoTrace();
    if (*named == '\0' || *end != '\0' || fd < 0 || ::fcntl(int(fd), F_SETFD, FD_CLOEXEC) != 0)
        return;
    auto *notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier] {
        echo(int(notifier->socket()), notifier);
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
