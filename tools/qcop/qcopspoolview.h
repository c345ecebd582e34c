// SPDX-License-Identifier: MIT
#ifndef QCOPSPOOLVIEW_H
#define QCOPSPOOLVIEW_H

#include <QByteArray>

// Spool files as qcop shows them: the one place where the tool reads them. Each
// returns qcop's exit status.
namespace QCopSpoolView {

// The records of one file, as it is, under no lock, and on standard error what the
// file is: its records, age, owner, and whether a receiver would take them.
int show(const QByteArray &path);
// As a receiver takes it: under the lock, printed, then emptied.
int take(const QByteArray &path);
// Every /tmp/qcop-msg-* file, one line each.
int list();

} // namespace QCopSpoolView

#endif
