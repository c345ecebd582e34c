// Any bytes as a spool file: read, and every record printed as qcop spool would.
#include "qcopargs.h"
#include "qcopspoolrecord.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QCopSpool::Reader reader(&buffer);
    while (const std::optional<QCopSpool::Record> record = reader.next())
        (void)QCopArgs::line(record->channel, record->message, record->data);
    return 0;
}
