// SPDX-License-Identifier: MIT
#ifndef SPOOLLOGGING_H
#define SPOOLLOGGING_H

#include <QLoggingCategory>

namespace QCopSpool {

// "ezx.spool": spool files, written and read. Its warnings (a message dropped, a
// stale file emptied, a file at a spool path left alone) show without any rule.
Q_DECLARE_LOGGING_CATEGORY(lcSpool)

} // namespace QCopSpool

#endif
