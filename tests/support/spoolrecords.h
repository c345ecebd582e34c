#ifndef SPOOLRECORDS_H
#define SPOOLRECORDS_H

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

// The bytes of one record, for a message small enough to have one.
QByteArray spoolRecord(const QByteArray &channel, const QByteArray &message, const QByteArray &data);

} // namespace TestSupport

#endif
