// SPDX-License-Identifier: MIT
#ifndef PRIVATEBUS_H
#define PRIVATEBUS_H

#include <QByteArray>
#include <QProcessEnvironment>

#include <sys/types.h>

namespace TestSupport {

// In a child between fork() and exec(): the child gets SIGKILL once the thread that
// forked it ends, however it ends; false when parent (its pid, taken before the fork)
// has ended already, and nothing is left to tie the child to.
bool tieToParent(pid_t parent);

// A dbus-daemon of the test's own; DBUS_SESSION_BUS_ADDRESS points at it while it runs.
// The daemon is tied to the thread that starts it: killed, the test leaves no bus behind.
class PrivateBus
{
public:
    PrivateBus() = default;
    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // exportAddress: point DBUS_SESSION_BUS_ADDRESS of this process at it.
    bool start(bool exportAddress = true);
    void stop();
    // Kills the daemon (SIGKILL, so that it says goodbye to nobody) and starts a new
    // one at the same address, as a bus that crashed and was started again.
    bool restart() { return kill() && startAgain(); }
    // The two halves: the address stays, with nobody behind it in between.
    bool kill();
    bool startAgain() { return m_pid <= 0 && !m_dir.isEmpty() && spawn(); }
    QByteArray address() const { return m_address; }
    int pid() const { return m_pid; }
    // env with DBUS_SESSION_BUS_ADDRESS pointing here, for children on this bus alone.
    QProcessEnvironment environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) const;

private:
    bool spawn();

    int m_pid = -1;
    QByteArray m_address;
    QByteArray m_dir;
};

} // namespace TestSupport

#endif
