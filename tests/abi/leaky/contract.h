// SPDX-License-Identifier: MIT
#ifndef CONTRACT_H
#define CONTRACT_H

#include "internal.h"

#define EZX_LEAKY_EXPORT __attribute__((visibility("default")))

class EZX_LEAKY_EXPORT Contract
{
public:
    int value() const;
};

#endif
