// SPDX-License-Identifier: MIT
#include "spoollogging.h"

namespace QCopSpool {

Q_LOGGING_CATEGORY(lcSpool, "ezx.spool", QtWarningMsg)

} // namespace QCopSpool
