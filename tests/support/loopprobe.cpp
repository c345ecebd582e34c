// SPDX-License-Identifier: MIT
#include "loopprobe.h"
#include "sanitizer.h"

#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace TestSupport {

LoopProbe::LoopProbe()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        qWarning("LoopProbe: socketpair: %s", std::strerror(errno));
        return;
    }
    m_mine = pair[0];
    m_theirs = pair[1];
}

LoopProbe::~LoopProbe()
{
    started();
    if (m_mine >= 0)
        ::close(m_mine);
}

void LoopProbe::attach(QProcess &process, QProcessEnvironment env)
{
    const QString preload = env.value(QStringLiteral("LD_PRELOAD"));
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(LOOP_PROBE_LIB)
                                                 + (preload.isEmpty() ? QString() : QLatin1Char(':') + preload));
    env.insert(QStringLiteral("EZX_LOOP_PROBE_FD"), QString::number(m_theirs));
    // Preloaded, the probe comes before the sanitizer's runtime among the libraries,
    // which ASan refuses unless told that it is meant.
    process.setProcessEnvironment(withAsanOption(env, QStringLiteral("verify_asan_link_order=0")));
    // The same number in the child, kept open across its exec.
    const int theirs = m_theirs;
    process.setChildProcessModifier([theirs] { ::fcntl(theirs, F_SETFD, 0); });
}

void LoopProbe::started()
{
    if (m_theirs >= 0) {
        ::close(m_theirs);
        m_theirs = -1;
    }
}

bool LoopProbe::roundTrip(int timeoutMs)
{
    const QByteArray packet = "ping " + QByteArray::number(++m_serial);
    if (m_mine < 0 || ::send(m_mine, packet.constData(), size_t(packet.size()), MSG_NOSIGNAL) != packet.size())
        return false;
    bool answered = false;
    bool gone = false;
    const bool settled = QTest::qWaitFor([&] {
        char buffer[64];
        // Older answers, from round trips that gave up, are passed over.
        for (;;) {
            const ssize_t got = ::recv(m_mine, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0 && QByteArray(buffer, int(got)) == packet)
                answered = true;
            else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                gone = true;
            if (got <= 0 || answered)
                return answered || gone;
        }
    }, timeoutMs);
    return settled && answered;
}

} // namespace TestSupport
