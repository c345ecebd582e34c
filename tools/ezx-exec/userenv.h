// SPDX-License-Identifier: MIT
#ifndef USERENV_H
#define USERENV_H

#include <sys/types.h>

// The environment of a login of the user, in place of this process's own, as
// setpriv --reset-env makes it: TERM kept; HOME, USER, LOGNAME and SHELL from the
// user's passwd entry where there is one, otherwise "/", the uid in decimal and
// /bin/sh; PATH the ordinary user's. False with errno set when it could not be made.
bool resetEnvironment(uid_t uid);

#endif
