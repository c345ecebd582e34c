// SPDX-License-Identifier: MIT
#ifndef INTERNAL_H
#define INTERNAL_H

class Internal
{
public:
    static int secret();
};

#endif
