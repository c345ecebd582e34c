#include "qcopspoolrecord.h"

#include <QIODevice>
#include <QtEndian>

#include <cstring>

namespace QCopSpool {

namespace {

constexpr qint64 kMaxField = 0xffffffffLL;
// How much the reader takes from the device at once.
constexpr qint64 kReadAhead = 64 * 1024;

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
    : m_device(device), m_size(device->size()), m_base(device->pos())
{
}

std::optional<Record> Reader::next()
{
    if (!m_error.isEmpty() || offset() >= m_size)
        return std::nullopt;
    Record record;
    record.offset = offset();
    if (!text(&record.channel, "channel") || !text(&record.message, "message") || !field(&record.data, "data"))
        return std::nullopt;
    return record;
}

// Makes count bytes from m_at on available, reading ahead a piece at a time.
bool Reader::fill(qint64 count)
{
    const qint64 have = m_buffer.size() - m_at;
    if (have >= count)
        return true;
    m_buffer.remove(0, m_at);
    m_base += m_at;
    m_at = 0;
    const qint64 want = qMin(qMax(count - have, kReadAhead), m_size - m_base - have);
    const qsizetype old = m_buffer.size();
    m_buffer.resize(old + qsizetype(want));
    const qint64 got = m_device->read(m_buffer.data() + old, want);
    m_buffer.resize(old + qsizetype(qMax<qint64>(got, 0)));
    return m_buffer.size() >= count;
}

bool Reader::field(QByteArray *out, const char *what)
{
    const qint64 start = offset();
    if (m_size - start < 4 || !fill(4)) {
        m_error = QStringLiteral("torn %1 length at offset %2").arg(QLatin1String(what)).arg(start);
        return false;
    }
    const qint64 size = qFromBigEndian<quint32>(m_buffer.constData() + m_at);
    m_at += 4;
    if (size > m_size - offset()) {
        m_error = QStringLiteral("%1 at offset %2 claims %3 bytes, %4 are left")
                      .arg(QLatin1String(what)).arg(start).arg(size).arg(m_size - offset());
        return false;
    }
    bool whole = true;
    if (size <= kReadAhead) {
        whole = fill(size);
        if (whole)
            *out = QByteArray(m_buffer.constData() + m_at, qsizetype(size));
        m_at += qsizetype(size);
    } else {
        // Large: straight into its own array, never twice in memory.
        *out = QByteArray(qsizetype(size), Qt::Uninitialized);
        const qsizetype buffered = m_buffer.size() - m_at;
        std::memcpy(out->data(), m_buffer.constData() + m_at, size_t(buffered));
        whole = m_device->read(out->data() + buffered, size - buffered) == size - buffered;
        m_base += m_buffer.size() + (size - buffered);
        m_buffer.clear();
        m_at = 0;
    }
    if (!whole) {
        m_error = QStringLiteral("%1 at offset %2 cannot be read: %3")
                      .arg(QLatin1String(what)).arg(start).arg(m_device->errorString());
        return false;
    }
    return true;
}

bool Reader::text(QByteArray *out, const char *what)
{
    const qint64 start = offset();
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
