// SPDX-License-Identifier: MIT
#ifndef FILES_H
#define FILES_H

#include <QByteArray>
#include <QFile>
#include <QString>

namespace TestSupport {

// File modes the tests give, named for who may do what with the file.
// rw-------: a file only its owner reads.
inline constexpr QFile::Permissions kOwnerReads = QFile::ReadOwner | QFile::WriteOwner;
// rwx------: a script or program only its owner runs.
inline constexpr QFile::Permissions kOwnerRuns = kOwnerReads | QFile::ExeOwner;
// rwxr-xr-x: a program anyone may run, a folder anyone may enter.
inline constexpr QFile::Permissions kAnyoneRuns =
    kOwnerRuns | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
// rwxrwxrwx: a folder where other identities write too.
inline constexpr QFile::Permissions kAnyoneWrites = kAnyoneRuns | QFile::WriteGroup | QFile::WriteOther;

// The file's bytes; empty when it cannot be read.
QByteArray readFile(const QString &path);
// Replaces the file's content, then gives it perms unless they are empty.
bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions perms = {});

} // namespace TestSupport

#endif
