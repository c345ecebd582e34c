#include "qcopspoolrecord.h"

#include <QIODevice>
#include <QtEndian>

namespace QCopSpool {

namespace {

constexpr qint64 kMaxField = 0xffffffffLL;

void appendLength(QByteArray &out, quint32 length)
{
    const quint32 big = qToBigEndian(length);
    out.append(reinterpret_cast<const char *>(&big), sizeof big);
}

// Length and bytes include the terminating NUL, as QDataStream writes a char *.
void appendString(QByteArray &out, const QByteArray &text)
{
    appendLength(out, quint32(text.size() + 1));
    out.append(text.constData(), text.size() + 1);
}

} // namespace

bool fits(qint64 size, bool isString)
{
    return size + (isString ? 1 : 0) <= kMaxField;
}

std::optional<QByteArray> encode(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    if (!fits(channel.size(), true) || !fits(message.size(), true) || !fits(data.size(), false))
        return std::nullopt;
    QByteArray record;
    record.reserve(12 + channel.size() + 1 + message.size() + 1 + data.size());
    appendString(record, channel);
    appendString(record, message);
    // A null array too gets the length 0, where QDataStream would write 0xffffffff.
    appendLength(record, quint32(data.size()));
    record.append(data);
    return record;
}

Reader::Reader(QIODevice *device)
    : m_device(device), m_offset(device->pos()), m_size(device->size())
{
}

std::optional<Record> Reader::next()
{
    if (!m_error.isEmpty() || m_offset >= m_size)
        return std::nullopt;
    Record record;
    record.offset = m_offset;
    if (!text(&record.channel, "channel") || !text(&record.message, "message") || !field(&record.data, "data"))
        return std::nullopt;
    return record;
}

bool Reader::field(QByteArray *out, const char *what)
{
    const qint64 start = m_offset;
    uchar length[4];
    if (m_size - m_offset < 4 || m_device->read(reinterpret_cast<char *>(length), 4) != 4) {
        m_error = QStringLiteral("torn %1 length at offset %2").arg(QLatin1String(what)).arg(start);
        return false;
    }
    m_offset += 4;
    const qint64 size = qFromBigEndian<quint32>(length);
    if (size > m_size - m_offset) {
        m_error = QStringLiteral("%1 at offset %2 claims %3 bytes, %4 are left")
                      .arg(QLatin1String(what)).arg(start).arg(size).arg(m_size - m_offset);
        return false;
    }
    *out = m_device->read(size);
    if (out->size() != size) {
        m_error = QStringLiteral("%1 at offset %2 cannot be read: %3")
                      .arg(QLatin1String(what)).arg(start).arg(m_device->errorString());
        return false;
    }
    m_offset += size;
    return true;
}

bool Reader::text(QByteArray *out, const char *what)
{
    const qint64 start = m_offset;
    if (!field(out, what))
        return false;
    if (out->isEmpty() || out->back() != '\0' || out->indexOf('\0') != out->size() - 1) {
        m_error = QStringLiteral("%1 at offset %2 is not a NUL-terminated string")
                      .arg(QLatin1String(what)).arg(start);
        return false;
    }
    out->chop(1);
    return true;
}

} // namespace QCopSpool
