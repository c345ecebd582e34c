// SPDX-License-Identifier: MIT
// bus-holder: starts a private bus as a test program does, prints the daemon's pid and
// waits to be killed.
#include "privatebus.h"

#include <cstdio>
#include <unistd.h>

int main()
{
    TestSupport::PrivateBus bus;
    if (!bus.start())
        return 1;
    std::printf("%d\n", bus.pid());
    std::fflush(stdout);
    for (;;)
        pause();
}
