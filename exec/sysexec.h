// SPDX-License-Identifier: MIT
// sysexec, which starts programs as the phone's application user and group, under
// the name looked for; the class itself lives in exec.h. Use: sysexec().exec(path);
#ifndef SYSEXEC_H
#define SYSEXEC_H

#include "exec.h"

#endif
