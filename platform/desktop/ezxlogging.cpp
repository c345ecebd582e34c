// SPDX-License-Identifier: MIT
#include "ezxlogging.h"

Q_LOGGING_CATEGORY(lcQCop, "ezx.qcop", QtWarningMsg)
Q_LOGGING_CATEGORY(lcSpool, "ezx.spool", QtWarningMsg)
Q_LOGGING_CATEGORY(lcApp, "ezx.app", QtWarningMsg)
