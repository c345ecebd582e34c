// SPDX-License-Identifier: MIT
#include "contract.h"

int Contract::value() const
{
    return Internal::secret();
}
