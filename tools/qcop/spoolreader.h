#ifndef SPOOLREADER_H
#define SPOOLREADER_H

#include <QByteArray>
#include <QList>
#include <QString>

// Reads the records of a message spool file, whatever its bytes: a torn or
// malformed file is refused with the offset where it goes wrong.
struct SpoolRecord
{
    qint64 offset = 0;
    QByteArray channel;
    QByteArray message;
    QByteArray data;
};

struct SpoolContents
{
    QList<SpoolRecord> records;
    QString error; // empty when every byte belonged to a whole record
};

SpoolContents readSpool(const QByteArray &bytes);

#endif
