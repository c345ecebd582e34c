// SPDX-License-Identifier: MIT
#include "privatebus.h"

#include <QDeadlineTimer>
#include <QDir>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

bool tieToParent(pid_t parent)
{
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent;
}

namespace {

// A daemon asked to end is gone in milliseconds; this is for one that is not.
constexpr std::chrono::seconds kStopDeadline{5};

bool reaped(pid_t pid, std::chrono::milliseconds deadline)
{
    const QDeadlineTimer timer(deadline);
    for (;;) {
        const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR))
            return true;
        if (timer.hasExpired())
            return false;
        ::usleep(2000);
    }
}

} // namespace

bool PrivateBus::start(bool exportAddress)
{
    char dirTemplate[] = "/tmp/ezx-test-bus-XXXXXX";
    if (!::mkdtemp(dirTemplate))
        return false;
    m_dir = dirTemplate;
    if (!spawn())
        return false;
    if (exportAddress)
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address);
    return true;
}

bool PrivateBus::kill()
{
    if (m_pid <= 0)
        return false;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    return true;
}

// The address names the socket and no server: a daemon started again there is the
// same bus to its clients.
bool PrivateBus::spawn()
{
    const QByteArray socket = m_dir + "/bus";
    ::unlink(socket.constData());
    int pipefd[2];
    if (::pipe(pipefd) != 0)
        return false;
    const QByteArray printAddress = "--print-address=" + QByteArray::number(pipefd[1]);
    const QByteArray listen = "--address=unix:path=" + socket;
    const pid_t parent = ::getpid();
    m_pid = ::fork();
    if (m_pid == 0) {
        if (!tieToParent(parent))
            ::_exit(127);
        ::close(pipefd[0]);
        // Its complaint about the fd limit under root is noise.
        ::freopen("/dev/null", "w", stderr);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                 printAddress.constData(), listen.constData(), static_cast<char *>(nullptr));
        std::perror("dbus-daemon");
        ::_exit(127);
    }
    ::close(pipefd[1]);
    if (m_pid < 0) {
        ::close(pipefd[0]);
        return false;
    }
    char buffer[512];
    qsizetype got = 0;
    while (got < qsizetype(sizeof buffer) - 1) {
        const ssize_t n = ::read(pipefd[0], buffer + got, sizeof buffer - 1 - size_t(got));
        if (n <= 0)
            break;
        got += n;
        if (buffer[got - 1] == '\n')
            break;
    }
    ::close(pipefd[0]);
    if (QByteArray(buffer, got).trimmed().isEmpty()) {
        std::fprintf(stderr, "test bus: dbus-daemon did not start\n");
        stop();
        return false;
    }
    m_address = "unix:path=" + socket;
    return true;
}

void PrivateBus::stop()
{
    if (m_pid > 0) {
        // A test that failed while the daemon was stopped must still end: the SIGTERM
        // waits for a SIGCONT, and a daemon that does not go gets SIGKILL.
        ::kill(m_pid, SIGTERM);
        ::kill(m_pid, SIGCONT);
        if (!reaped(m_pid, kStopDeadline))
            kill();
        m_pid = -1;
    }
    if (!m_dir.isEmpty()) {
        QDir(QString::fromLocal8Bit(m_dir)).removeRecursively();
        m_dir.clear();
    }
}

QProcessEnvironment PrivateBus::environment(QProcessEnvironment env) const
{
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(m_address));
    return env;
}

} // namespace TestSupport
