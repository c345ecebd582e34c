// SPDX-License-Identifier: MIT
#ifndef LOOPPROBE_H
#define LOOPPROBE_H

#include <QProcess>

namespace TestSupport {

// A line into the main event loop of a Qt program the test starts: the program carries
// tests/helpers/loop-probe (preloaded), which sends each packet back from that loop.
// A round trip so shows that the program runs its loop and has handled what reached it
// before: the check for "it is still waiting in its loop", where a program answers
// nothing of its own, or where there is no bus to ask it over. Any pass of an event
// loop answers, a processEvents() in the middle of start-up too: ask once the program
// is past the last thing it visibly does before its loop.
class LoopProbe
{
public:
    LoopProbe();
    ~LoopProbe();
    LoopProbe(const LoopProbe &) = delete;
    LoopProbe &operator=(const LoopProbe &) = delete;

    // Before process starts: it will carry the probe. env is the one it is given.
    void attach(QProcess &process, QProcessEnvironment env);
    // Once process has started: its end of the line is its own alone.
    void started();
    // False when no answer came within timeoutMs, or the program has gone.
    bool roundTrip(int timeoutMs = 10000);

private:
    int m_mine = -1;
    int m_theirs = -1;
    int m_serial = 0;
};

} // namespace TestSupport

#endif
