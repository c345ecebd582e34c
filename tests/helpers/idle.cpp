// SPDX-License-Identifier: MIT
// idle: does nothing until it is signalled; started under other names by the tests.
#include <unistd.h>

int main()
{
    for (;;)
        pause();
}
