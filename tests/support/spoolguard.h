// SPDX-License-Identifier: MIT
#ifndef SPOOLGUARD_H
#define SPOOLGUARD_H

#include <QByteArray>
#include <QString>

namespace TestSupport {

// Keeps a spool file (or any file) out of a test's way and gives it back unchanged.
// Constructed, it moves the file aside, so the test starts without one; destroyed, it
// puts the same file back (content, owner, mode and times) over whatever the test left,
// or, when there was none, removes what the test left.
class SpoolGuard
{
public:
    explicit SpoolGuard(const QString &path);
    ~SpoolGuard();
    SpoolGuard(const SpoolGuard &) = delete;
    SpoolGuard &operator=(const SpoolGuard &) = delete;

    // False when the file is there and could not be moved aside: then the guard
    // touches nothing, and errorString() says why.
    bool isValid() const { return m_error.isEmpty(); }
    QString errorString() const { return m_error; }

private:
    QByteArray m_path;
    QByteArray m_aside;
    bool m_existed = false;
    QString m_error;
};

} // namespace TestSupport

#endif
