// SPDX-License-Identifier: MIT
#ifndef QCOPSPOOLVIEW_H
#define QCOPSPOOLVIEW_H

#include <QByteArray>

// Spool files as qcop shows them: the one place where the tool reads them. Each
// returns qcop's exit status.
namespace QCopSpoolView {

// The records of one file, as it is, under no lock, and on standard error what the
// file is: its records, age, owner, and whether a receiver would take them. Only a
// file that a receiver would read is read (the same checks, no link followed); at
// most maxRecords records are printed and maxBytes bytes of lines, and a line on
// standard error says when that stopped it.
int show(const QByteArray &path, qint64 maxRecords, qint64 maxBytes);
// As a receiver takes it: under the lock, printed, then emptied.
int take(const QByteArray &path);
// Every /tmp/qcop-msg-* file, one line each.
int list();

} // namespace QCopSpoolView

#endif
