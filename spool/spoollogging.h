// SPDX-License-Identifier: MIT
#ifndef SPOOLLOGGING_H
#define SPOOLLOGGING_H

#include <QLoggingCategory>

namespace QCopSpool {

// "ezx.spool": spool files, written and read. Its warnings (a message dropped, a
// stale file emptied, a file at a spool path left alone) show without any rule.
Q_DECLARE_LOGGING_CATEGORY(lcSpool)

// Keeps errno as it was across the logging of a failure, for a caller that reads it.
class ErrnoKeeper
{
public:
    ErrnoKeeper();
    ~ErrnoKeeper();
    ErrnoKeeper(const ErrnoKeeper &) = delete;
    ErrnoKeeper &operator=(const ErrnoKeeper &) = delete;

private:
    int m_saved;
};

} // namespace QCopSpool

#endif
