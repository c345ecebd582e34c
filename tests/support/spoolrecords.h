// SPDX-License-Identifier: MIT
#ifndef SPOOLRECORDS_H
#define SPOOLRECORDS_H

#include "ZMsg.h"
#include "qcopspoolrecord.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace TestSupport {

// Every record of spool file bytes, and the reader's error where it stopped.
struct SpoolContents
{
    QList<QCopSpool::Record> records;
    QString error;
};
SpoolContents readSpool(const QByteArray &bytes);

// Sends "ReturnToIdle(int)" with reason through ZMsg, as goToIdle() does; what became of it.
ZMsg::Outcome sendIdle(const QByteArray &channel, qint32 reason, bool local = false);

// The bytes of one record, for a message small enough to have one.
QByteArray spoolRecord(const QByteArray &channel, const QByteArray &message, const QByteArray &data);

} // namespace TestSupport

#endif
