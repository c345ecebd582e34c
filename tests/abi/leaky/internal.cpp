// SPDX-License-Identifier: MIT
#include "internal.h"

int Internal::secret()
{
    return 42;
}
