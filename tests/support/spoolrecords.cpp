#include "spoolrecords.h"

#include <QBuffer>

namespace TestSupport {

SpoolContents readSpool(const QByteArray &bytes)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QCopSpool::Reader reader(&buffer);
    SpoolContents contents;
    while (const std::optional<QCopSpool::Record> record = reader.next())
        contents.records.append(*record);
    contents.error = reader.error();
    return contents;
}

QByteArray spoolRecord(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    return QCopSpool::encode(channel, message, data).value();
}

} // namespace TestSupport
