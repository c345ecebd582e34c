// SPDX-License-Identifier: MIT
#include "ptyrelay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

namespace {

const size_t kChunk = 4096;
// A program that closed every descriptor of its terminal may open it again (it is
// its controlling terminal): until then the master reads EIO at once, and is looked
// at again this often.
const int kClosedSlaveRetryMs = 250;
// What the program wrote last goes out within this, or not at all: a user's terminal
// that takes nothing holds ezx-exec no longer.
const int kLastOutputMs = 1000;
// Leftovers that keep writing to the slave are not waited for: this much, then the
// hang-up.
const size_t kLastOutputBytes = 64 * 1024;

long long nowMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

bool transient(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Also on a terminal that is not this process's controlling one: no job control
// reaches it there.
bool isForeground(int fd)
{
    const pid_t foreground = ::tcgetpgrp(fd);
    return foreground == ::getpgrp() || (foreground < 0 && errno == ENOTTY);
}

} // namespace

PtyRelay::~PtyRelay()
{
    leaveRaw();
    for (int fd : {m_master, m_slave, m_user}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool PtyRelay::open(const char **what)
{
    *what = "tcgetattr";
    if (::tcgetattr(STDIN_FILENO, &m_saved) != 0)
        return false;
    // A description of its own: non-blocking without changing the shell's.
    *what = "open /proc/self/fd/0";
    m_user = ::open("/proc/self/fd/0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_user < 0)
        return false;
    *what = "posix_openpt";
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0)
        return false;
    *what = "grantpt";
    if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
        return false;
    char name[64];
    *what = "ptsname";
    if (::ptsname_r(m_master, name, sizeof name) != 0)
        return false;
    *what = "open the pty's slave";
    m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_slave < 0)
        return false;
    *what = "tcsetattr";
    if (::tcsetattr(m_slave, TCSANOW, &m_saved) != 0)
        return false;
    *what = "fcntl";
    const int flags = ::fcntl(m_master, F_GETFL);
    if (flags < 0 || ::fcntl(m_master, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    copySize();
    return true;
}

void PtyRelay::closeSlave()
{
    if (m_slave >= 0)
        ::close(m_slave);
    m_slave = -1;
}

void PtyRelay::enterRaw()
{
    if (m_raw || m_user < 0 || !isForeground(m_user))
        return;
    // The mode as the shell left it, which may have changed while this job was stopped.
    if (::tcgetattr(m_user, &m_saved) != 0)
        return;
    termios raw = m_saved;
    ::cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    m_raw = ::tcsetattr(m_user, TCSANOW, &raw) == 0;
}

void PtyRelay::leaveRaw()
{
    if (m_raw)
        (void)::tcsetattr(m_user, TCSANOW, &m_saved);
    m_raw = false;
}

void PtyRelay::copySize()
{
    winsize size{};
    if (m_user >= 0 && m_master >= 0 && ::ioctl(m_user, TIOCGWINSZ, &size) == 0)
        (void)::ioctl(m_master, TIOCSWINSZ, &size);
}

int PtyRelay::pollFds(pollfd *fds) const
{
    int n = 0;
    // Typed input waits while nobody holds the slave: the master would tell POLLHUP
    // at once, again and again.
    if (!m_input.empty()) {
        if (!m_slaveClosed)
            fds[n++] = {m_master, POLLOUT, 0};
    } else if (m_inputOpen) {
        fds[n++] = {m_user, POLLIN, 0};
    }
    if (!m_output.empty())
        fds[n++] = {m_user, POLLOUT, 0};
    else if (!m_slaveClosed)
        fds[n++] = {m_master, POLLIN, 0};
    return n;
}

int PtyRelay::pollTimeoutMs() const
{
    return m_slaveClosed ? kClosedSlaveRetryMs : -1;
}

void PtyRelay::relay(const pollfd *fds, int count)
{
    for (int i = 0; i < count; ++i) {
        if (fds[i].revents == 0)
            continue;
        if (fds[i].fd == m_user && (fds[i].events & POLLIN))
            readInput();
        else if (fds[i].fd == m_master && (fds[i].events & POLLOUT))
            writeInput();
        else if (fds[i].fd == m_master && (fds[i].events & POLLIN))
            readOutput();
        else if (fds[i].fd == m_user && (fds[i].events & POLLOUT))
            writeOutput();
    }
}

bool PtyRelay::suspendAsked()
{
    const bool asked = m_suspendAsked;
    m_suspendAsked = false;
    return asked;
}

void PtyRelay::readInput()
{
    // Typed for this job now that it is the foreground one, by a shell's fg that
    // sent no SIGCONT. In the background the read stops this process (SIGTTIN), as it
    // would any job that reads its terminal there.
    enterRaw();
    char buffer[kChunk];
    const ssize_t n = ::read(m_user, buffer, sizeof buffer);
    if (n > 0) {
        m_input.assign(buffer, size_t(n));
        keepBackSuspend(&m_input);
        writeInput();
    } else if (n == 0 || !transient(errno)) {
        // Hung up, or in an orphaned group's background: nothing more to relay.
        m_inputOpen = false;
    }
}

void PtyRelay::writeInput()
{
    const ssize_t n = ::write(m_master, m_input.data(), m_input.size());
    if (n > 0)
        m_input.erase(0, size_t(n));
    else if (n < 0 && !transient(errno))
        m_input.clear();
}

// The line discipline would send the program's own group a SIGTSTP that the kernel
// drops there; a job of the program's (a shell's) is no orphan and gets the byte.
void PtyRelay::keepBackSuspend(std::string *bytes)
{
    termios mode{};
    if (::tcgetattr(m_master, &mode) != 0 || !(mode.c_lflag & ISIG) || mode.c_cc[VSUSP] == _POSIX_VDISABLE)
        return;
    const char suspend = char(mode.c_cc[VSUSP]);
    if (bytes->find(suspend) == std::string::npos || ::tcgetpgrp(m_master) != m_programGroup)
        return;
    bytes->erase(std::remove(bytes->begin(), bytes->end(), suspend), bytes->end());
    m_suspendAsked = true;
}

void PtyRelay::readOutput()
{
    char buffer[kChunk];
    const ssize_t n = ::read(m_master, buffer, sizeof buffer);
    if (n > 0) {
        if (m_outputOpen)
            m_output.assign(buffer, size_t(n));
        writeOutput();
    } else if (n == 0 || !transient(errno)) {
        m_slaveClosed = true;
    }
}

void PtyRelay::writeOutput()
{
    if (m_output.empty())
        return;
    const ssize_t n = ::write(m_user, m_output.data(), m_output.size());
    if (n > 0)
        m_output.erase(0, size_t(n));
    else if (n < 0 && !transient(errno))
        outputFailed(errno);
}

void PtyRelay::outputFailed(int error)
{
    m_outputOpen = false;
    m_output.clear();
    std::fprintf(stderr, "ezx-exec: the terminal takes no more output: %s\n", std::strerror(error));
}

void PtyRelay::finish()
{
    const long long deadline = nowMs() + kLastOutputMs;
    size_t taken = 0;
    for (;;) {
        if (!m_output.empty()) {
            pollfd out{m_user, POLLOUT, 0};
            const long long left = deadline - nowMs();
            if (left <= 0 || ::poll(&out, 1, int(left)) <= 0)
                break;
            writeOutput();
            continue;
        }
        if (!m_outputOpen || taken >= kLastOutputBytes)
            break;
        char buffer[kChunk];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0)
            break;
        taken += size_t(n);
        m_output.assign(buffer, size_t(n));
    }
    // The hang-up: whatever the program left on the slave reads end of file from now on.
    ::close(m_master);
    m_master = -1;
    leaveRaw();
}
