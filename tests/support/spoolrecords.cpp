// SPDX-License-Identifier: MIT
#include "spoolrecords.h"

#include "ZMsg.h"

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

ZMsg::Outcome sendIdle(const QByteArray &channel, qint32 reason, bool local)
{
    ZMsg message(channel, "ReturnToIdle(int)", local);
    message << reason;
    message.send();
    return message.outcome();
}

QByteArray spoolRecord(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    return QCopSpool::encode(channel, message, data).value();
}

} // namespace TestSupport
