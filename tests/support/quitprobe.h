// SPDX-License-Identifier: MIT
#ifndef QUITPROBE_H
#define QUITPROBE_H

namespace TestSupport {

// Tells whether the application was asked to quit, by running its exec() once.
class QuitProbe
{
public:
    // True when a quit() asked for before this call, or one already posted to the event
    // queue, ends exec() with 0; false when the probe's own events, posted now behind
    // everything queued, come up first and end the loop. No timer is involved.
    static bool requested();
    // True when something quits exec() with 0 within timeoutMs.
    static bool within(int timeoutMs);
};

} // namespace TestSupport

#endif
