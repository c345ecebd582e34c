// SPDX-License-Identifier: MIT
#ifndef BUSYBOX_H
#define BUSYBOX_H

#include "files.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QStringList>

namespace TestSupport {

// path as one word of a shell command line.
QByteArray shellQuoted(const QString &path);

// A stand-in for busybox that records each command it is given, "busybox ARG...", as a
// line of a log, where the test's own scripts record their lines too. Its folder goes
// first on PATH, for the test process or for the children it starts.
class RecordingBusybox
{
public:
    // Writes binDir/busybox with mode perms; the log is made by whoever first runs it.
    bool create(const QString &binDir, const QString &logPath, QFile::Permissions perms = kOwnerRuns);

    QString binDir() const { return m_binDir; }
    QString logPath() const { return m_logPath; }
    // env with the stand-in first on its PATH.
    QProcessEnvironment environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) const;
    // The same for this process, and whatever it starts from now on.
    void putFirstOnPath() const;

    // A line of shell that records text, as the shell expands it between double
    // quotes ("$0" is the script), in the log.
    QByteArray recordCommand(const QByteArray &text) const;

    QByteArray log() const;
    // The log's lines, empty ones left out.
    QStringList logLines() const;
    bool waitForLines(int count, int timeoutMs = 15000) const;
    void clearLog() const;

private:
    QString m_binDir;
    QString m_logPath;
};

} // namespace TestSupport

#endif
