// SPDX-License-Identifier: MIT
#include "spoollogging.h"

#include <cerrno>

namespace QCopSpool {

Q_LOGGING_CATEGORY(lcSpool, "ezx.spool", QtWarningMsg)

ErrnoKeeper::ErrnoKeeper() : m_saved(errno) {}

ErrnoKeeper::~ErrnoKeeper()
{
    errno = m_saved;
}

} // namespace QCopSpool
