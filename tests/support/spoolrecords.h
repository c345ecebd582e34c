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

} // namespace TestSupport

#endif
