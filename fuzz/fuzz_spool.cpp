// SPDX-License-Identifier: MIT
// Any bytes as a spool file: read as qcop spool does (copies, the channel learnt) and
// as a receiver does (views of the buffer, its channel known), every record printed.
#include "qcopargs.h"
#include "qcopspoolrecord.h"

#include <QBuffer>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const auto mode : {QCopSpool::Reader::Bytes::Copies, QCopSpool::Reader::Bytes::Views}) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        const QByteArray channel = mode == QCopSpool::Reader::Bytes::Views ? QByteArray("EZX/Application/x") : QByteArray();
        QCopSpool::Reader reader(&buffer, channel, mode);
        while (const std::optional<QCopSpool::Record> record = reader.next())
            (void)QCopArgs::line(record->channel, record->message, record->data);
    }
    return 0;
}
