// SPDX-License-Identifier: MIT
#include "zquitsignals.h"

#include "ezxerrnokeeper.h"
#include "ezxlogging.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The write end of the pipe the handler reports to; -1 while nothing is caught.
volatile sig_atomic_t g_writeEnd = -1;

void onSignal(int signal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe already holds a signal the loop has yet to read: enough to quit.
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &number, 1);
    errno = saved;
}

bool hasDefaultAction(int signal)
{
    struct sigaction current = {};
    return ::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
           && current.sa_handler == SIG_DFL;
}

} // namespace

ZQuitSignals::ZQuitSignals(QObject *parent) : QObject(parent)
{
    if (g_writeEnd >= 0)
        return; // another object catches them already
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        EzxErrnoKeeper keep;
        qCWarning(lcApp, "cannot catch SIGTERM, SIGINT and SIGHUP: %s", std::strerror(errno));
        return;
    }
    g_writeEnd = m_pipe[1];
    m_notifier = std::make_unique<QSocketNotifier>(m_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &ZQuitSignals::readSignals);
    struct sigaction catching = {};
    catching.sa_handler = &onSignal;
    catching.sa_flags = SA_RESTART;
    sigemptyset(&catching.sa_mask);
    for (const int signal : kSignals) {
        if (hasDefaultAction(signal) && ::sigaction(signal, &catching, nullptr) == 0)
            m_caught |= 1u << signal;
    }
}

ZQuitSignals::~ZQuitSignals()
{
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (const int signal : kSignals) {
        if (m_caught & (1u << signal))
            ::sigaction(signal, &fallback, nullptr);
    }
    m_notifier.reset();
    if (m_pipe[1] >= 0) {
        g_writeEnd = -1;
        ::close(m_pipe[0]);
        ::close(m_pipe[1]);
    }
}

void ZQuitSignals::readSignals()
{
    unsigned char number = 0;
    while (::read(m_pipe[0], &number, 1) == 1) {
        qCDebug(lcApp, "signal %d: quitting", int(number));
        Q_EMIT arrived(int(number));
    }
}
