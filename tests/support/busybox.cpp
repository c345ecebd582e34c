// SPDX-License-Identifier: MIT
#include "busybox.h"

#include <QDir>
#include <QtTest>

namespace TestSupport {

QByteArray shellQuoted(const QString &path)
{
    QByteArray bytes = QFile::encodeName(path);
    bytes.replace('\'', "'\\''");
    return '\'' + bytes + '\'';
}

bool RecordingBusybox::create(const QString &binDir, const QString &logPath, QFile::Permissions perms)
{
    m_binDir = binDir;
    m_logPath = logPath;
    return QDir().mkpath(binDir)
        && writeFile(binDir + QStringLiteral("/busybox"), "#!/bin/sh\n" + recordCommand("busybox $*"), perms);
}

QProcessEnvironment RecordingBusybox::environment(QProcessEnvironment env) const
{
    env.insert(QStringLiteral("PATH"), m_binDir + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    return env;
}

void RecordingBusybox::putFirstOnPath() const
{
    qputenv("PATH", QFile::encodeName(m_binDir) + ':' + qgetenv("PATH"));
}

QByteArray RecordingBusybox::recordCommand(const QByteArray &text) const
{
    return "echo \"" + text + "\" >> " + shellQuoted(m_logPath) + '\n';
}

QByteArray RecordingBusybox::log() const
{
    return readFile(m_logPath);
}

QStringList RecordingBusybox::logLines() const
{
    QStringList lines = QString::fromLocal8Bit(log()).split(QLatin1Char('\n'));
    lines.removeAll(QString());
    return lines;
}

bool RecordingBusybox::waitForLines(int count, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return logLines().size() >= count; }, timeoutMs);
}

void RecordingBusybox::clearLog() const
{
    QFile::remove(m_logPath);
}

} // namespace TestSupport
