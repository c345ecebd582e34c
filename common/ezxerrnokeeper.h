// SPDX-License-Identifier: MIT
// EzxErrnoKeeper: errno as it was, given back at the end of a scope, for a caller that reads it.
// Use: { const EzxErrnoKeeper keep; qCWarning(lcSpool, "cannot open %s: %s", path, std::strerror(errno)); }
#ifndef EZXERRNOKEEPER_H
#define EZXERRNOKEEPER_H

#include <cerrno>

// Telling of a failure may itself set errno (logging writes, looks up its rules, formats
// text), which would hide the one the caller reads once told false or -1. Every library
// of ours keeps it with this, inside the tree: no installed header includes it.
class EzxErrnoKeeper
{
public:
    EzxErrnoKeeper() : m_saved(errno) {}
    ~EzxErrnoKeeper() { errno = m_saved; }
    EzxErrnoKeeper(const EzxErrnoKeeper &) = delete;
    EzxErrnoKeeper &operator=(const EzxErrnoKeeper &) = delete;

private:
    int m_saved;
};

#endif
