// SPDX-License-Identifier: MIT
#ifndef PTYRELAY_H
#define PTYRELAY_H

#include <poll.h>
#include <sys/types.h>
#include <termios.h>

#include <string>

// A terminal of the program's own (a pseudo-terminal) in front of the user's, and the
// relay between the two: the program and whatever it leaves behind hold the pty's
// slave, never the user's terminal; closing the master hangs the slave up.
//
// While this process is the user's terminal's foreground job, that terminal is in raw
// mode and the pty's own line discipline turns ^C and ^\ into signals for the
// program. ^Z is the exception, since the program's process group, led from another
// session, is orphaned and the kernel would drop its SIGTSTP: the relay keeps it back
// and asks the caller to stop the program (suspendAsked()).
class PtyRelay
{
public:
    PtyRelay() = default;
    PtyRelay(const PtyRelay &) = delete;
    PtyRelay &operator=(const PtyRelay &) = delete;
    ~PtyRelay();

    // The pty, with the user's terminal's mode and size, and the user's terminal
    // (standard input) opened again for the relay. False with errno set and *what
    // naming the call that failed.
    bool open(const char **what);
    int slave() const { return m_slave; }
    void closeSlave();
    void setProgramGroup(pid_t group) { m_programGroup = group; }

    // Raw mode, only while this process is the terminal's foreground job (elsewhere
    // the terminal is its shell's to set); back to the mode it had.
    void enterRaw();
    void leaveRaw();
    void copySize();

    // The relay's descriptors for poll(), at most kPollFds of them, and how long to
    // wait; then what they say, moving what can be moved without blocking.
    static const int kPollFds = 2;
    int pollFds(pollfd *fds) const;
    int pollTimeoutMs() const;
    void relay(const pollfd *fds, int count);
    // After a poll() that timed out.
    void retryOutput() { m_slaveClosed = false; }
    // Whether the user typed ^Z for the program since the last call.
    bool suspendAsked();

    // When the program has ended: what it wrote last goes out, the master is closed
    // and so the slave hung up, and the user's terminal gets its mode back.
    void finish();

private:
    void readInput();
    void writeInput();
    void readOutput();
    void writeOutput();
    void keepBackSuspend(std::string *bytes);
    void outputFailed(int error);

    int m_user = -1;   // the user's terminal, opened anew: non-blocking, its own
    int m_master = -1; // non-blocking
    int m_slave = -1;  // until the program holds it
    pid_t m_programGroup = 0;
    termios m_saved{};
    bool m_raw = false;
    bool m_inputOpen = true;
    bool m_outputOpen = true;
    bool m_suspendAsked = false;
    bool m_slaveClosed = false; // nobody holds the slave just now: the master reads EIO
    std::string m_input;  // typed, not yet taken by the pty
    std::string m_output; // written by the program, not yet on the user's terminal
};

#endif
