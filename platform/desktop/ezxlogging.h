// SPDX-License-Identifier: MIT
// The platform's logging categories: ezx.qcop, ezx.spool and ezx.app.
// Use: run the application with QT_LOGGING_RULES="ezx.*=true" to see their events on standard error.
#ifndef EZXLOGGING_H
#define EZXLOGGING_H

#include <QLoggingCategory>

// The platform's logging categories. Warnings show by default; the events of each
// part show with QT_LOGGING_RULES="ezx.*=true" (or "ezx.qcop.debug=true" and so on).
Q_DECLARE_LOGGING_CATEGORY(lcQCop)  // "ezx.qcop": the QCop transport on the bus
Q_DECLARE_LOGGING_CATEGORY(lcSpool) // "ezx.spool": spool files, written and read
Q_DECLARE_LOGGING_CATEGORY(lcApp)   // "ezx.app": the application object

#endif
