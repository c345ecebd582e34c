// SPDX-License-Identifier: MIT
#include "spoolguard.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace TestSupport {

namespace {

void removeLeftover(const QByteArray &path)
{
    if (::unlink(path.constData()) != 0 && errno == EISDIR)
        QDir(QFile::decodeName(path)).removeRecursively();
}

} // namespace

SpoolGuard::SpoolGuard(const QString &path)
    : m_path(QFile::encodeName(path)), m_aside(m_path + ".saved-by-test-" + QByteArray::number(::getpid()))
{
    if (std::rename(m_path.constData(), m_aside.constData()) == 0)
        m_existed = true;
    else if (errno != ENOENT)
        m_error = QStringLiteral("cannot move %1 aside: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
}

SpoolGuard::~SpoolGuard()
{
    if (!isValid())
        return;
    removeLeftover(m_path);
    if (m_existed && std::rename(m_aside.constData(), m_path.constData()) != 0)
        qWarning("SpoolGuard: cannot put %s back from %s: %s", m_path.constData(), m_aside.constData(),
                 std::strerror(errno));
}

} // namespace TestSupport
