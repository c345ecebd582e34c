// Any bytes as a spool file: read, and every record printed as qcop spool would.
#include "qcopargs.h"
#include "spoolreader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    const SpoolContents contents = readSpool(bytes);
    for (const SpoolRecord &record : contents.records)
        (void)QCopArgs::line(record.channel, record.message, record.data);
    return 0;
}
