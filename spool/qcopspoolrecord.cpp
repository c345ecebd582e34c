// SPDX-License-Identifier: MIT
#include "qcopspoolrecord.h"

#include <QFileDevice>
#include <QIODevice>
#include <QtEndian>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace QCopSpool {

namespace {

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

bool fits(qint64 size, Field field)
{
    return field == Field::String ? size + 1 <= maxTextBytes : size <= maxDataBytes;
}

std::optional<QByteArray> encode(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    if (!fits(channel.size(), Field::String) || !fits(message.size(), Field::String)
        || !fits(data.size(), Field::Data))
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

Reader::Reader(QIODevice *device, const QByteArray &channel, Bytes bytes)
    : m_device(device), m_viewing(bytes == Bytes::Views), m_size(device->size()), m_base(device->pos())
{
    if (!channel.isEmpty())
        learn(channel);
}

void Reader::learn(const QByteArray &channel)
{
    m_channel = QByteArray(channel.constData(), channel.size()); // its own, never a view
    // Its length and its characters: the NUL after them is checked apart, so that
    // what is looked for never ends in a zero byte, which a hole in a sparse file
    // would supply.
    m_header.clear();
    appendLength(m_header, quint32(channel.size() + 1));
    m_header.append(channel);
}

std::optional<Record> Reader::next()
{
    for (;;) {
        Record record;
        const qint64 start = offset();
        switch (parse(&record)) {
        case Parsed::Whole:
            return record;
        case Parsed::End:
            return std::nullopt;
        case Parsed::Torn:
            m_viewCount = 0; // the record goes, and its views with it
            ++m_torn;
            if (m_error.isEmpty())
                m_error = m_fault;
            if (!resync(start))
                return std::nullopt;
            break;
        }
    }
}

Reader::Parsed Reader::parse(Record *record)
{
    record->offset = offset();
    m_viewCount = 0;
    if (record->offset >= m_size)
        return Parsed::End;
    if (!m_header.isEmpty()) {
        if (!startsRecord(ShortTail::NoStart)) {
            const bool shortTail = m_size - record->offset < m_header.size() + 1;
            fault(QString::fromLatin1(shortTail ? "torn record at offset %1" : "no record starts at offset %1")
                      .arg(record->offset));
            return Parsed::Torn;
        }
        m_at += m_header.size() + 1;
        record->channel = m_channel;
    } else if (!text(&record->channel, "channel")) {
        return Parsed::Torn;
    }
    if (!text(&record->message, "message") || !field(&record->data, maxDataBytes, "data"))
        return Parsed::Torn;
    record->end = offset();
    // A torn record followed by another would swallow the start of the next one.
    if (m_header.isEmpty())
        learn(record->channel);
    if (record->end < m_size && !startsRecord(ShortTail::Start)) {
        // Torn itself, when the next record starts within it; else what follows is.
        if (findStart(record->offset, record->end)) {
            fault(QStringLiteral("the record at offset %1 is cut short by the next").arg(record->offset));
            return Parsed::Torn;
        }
        seekTo(record->end);
    }
    return Parsed::Whole;
}

// Whether a record of the file's channel starts here.
bool Reader::startsRecord(ShortTail shortTail)
{
    const qint64 want = m_header.size() + 1;
    const qint64 left = qMin(want, m_size - offset());
    fill(left);
    const qint64 have = qMin<qint64>(left, m_buffer.size() - m_at);
    const char *at = m_buffer.constData() + m_at;
    const qint64 headerPart = qMin<qint64>(have, m_header.size());
    if (std::memcmp(at, m_header.constData(), size_t(headerPart)) != 0)
        return false;
    if (have < want)
        return shortTail == ShortTail::Start && have == left;
    return at[m_header.size()] == '\0';
}

// Makes count bytes from m_at on available, reading ahead a piece at a time.
bool Reader::fill(qint64 count)
{
    const qint64 have = m_buffer.size() - m_at;
    if (have >= count)
        return true;
    keepViews();
    m_buffer.remove(0, m_at);
    m_base += m_at;
    m_at = 0;
    const qint64 want = qMin(qMax(count - have, kReadAhead), m_size - m_base - have);
    if (want <= 0)
        return false;
    const qsizetype old = m_buffer.size();
    m_buffer.resize(old + qsizetype(want));
    const qint64 got = m_device->read(m_buffer.data() + old, want);
    m_buffer.resize(old + qsizetype(qMax<qint64>(got, 0)));
    return m_buffer.size() >= count;
}

bool Reader::field(QByteArray *out, qint64 limit, const char *what)
{
    const qint64 start = offset();
    if (!fill(4)) {
        fault(QStringLiteral("torn %1 length at offset %2").arg(QLatin1String(what)).arg(start));
        return false;
    }
    const qint64 size = qFromBigEndian<quint32>(m_buffer.constData() + m_at);
    const qint64 left = m_size - start - 4;
    if (size > limit || size > left) {
        fault(QStringLiteral("%1 at offset %2 claims %3 bytes, %4")
                  .arg(QLatin1String(what)).arg(start).arg(size)
                  .arg(size > limit ? QStringLiteral("more than %1 may be").arg(limit)
                                    : QStringLiteral("%1 are left").arg(left)));
        return false;
    }
    m_at += 4;
    if (size <= kReadAhead) {
        if (!fill(size)) {
            fault(QStringLiteral("%1 at offset %2 cannot be read").arg(QLatin1String(what)).arg(start));
            return false;
        }
        *out = view(m_at, qsizetype(size), out);
        m_at += qsizetype(size);
        return true;
    }
    // Large: straight into its own array, which grows only as the bytes come.
    keepViews();
    const qsizetype buffered = qsizetype(qMin<qint64>(size, m_buffer.size() - m_at));
    *out = QByteArray(m_buffer.constData() + m_at, buffered);
    m_base += m_buffer.size();
    m_buffer.clear();
    m_at = 0;
    for (qint64 left = size - buffered; left > 0;) {
        const qint64 chunk = qMin(left, qMax<qint64>(kReadAhead, out->size()));
        const qsizetype old = out->size();
        out->resize(old + qsizetype(chunk));
        const qint64 got = m_device->read(out->data() + old, chunk);
        out->resize(old + qsizetype(qMax<qint64>(got, 0)));
        if (got <= 0) {
            out->clear();
            fault(QStringLiteral("%1 at offset %2 cannot be read: %3")
                      .arg(QLatin1String(what)).arg(start).arg(m_device->errorString()));
            return false;
        }
        left -= got;
        m_base += got;
    }
    return true;
}

bool Reader::text(QByteArray *out, const char *what)
{
    const qint64 start = offset();
    if (!field(out, maxTextBytes, what))
        return false;
    const QByteArray &bytes = *out; // read only: a view stays a view
    if (bytes.isEmpty() || bytes.back() != '\0' || bytes.indexOf('\0') != out->size() - 1) {
        fault(QStringLiteral("%1 at offset %2 is not a NUL-terminated string").arg(QLatin1String(what)).arg(start));
        return false;
    }
    if (m_viewing && out->size() <= kReadAhead)
        *out = QByteArray::fromRawData(out->constData(), out->size() - 1); // a chop would copy it
    else
        out->chop(1);
    return true;
}

// Bytes of the buffer: a view of them, or a copy.
QByteArray Reader::view(qsizetype at, qsizetype size, QByteArray *into)
{
    const char *bytes = m_buffer.constData() + at;
    if (!m_viewing)
        return QByteArray(bytes, size);
    if (m_viewCount < 3)
        m_views[m_viewCount++] = into;
    return QByteArray::fromRawData(bytes, size);
}

void Reader::keepViews()
{
    for (int i = 0; i < m_viewCount; ++i)
        *m_views[i] = QByteArray(m_views[i]->constData(), m_views[i]->size());
    m_viewCount = 0;
}

void Reader::fault(const QString &what)
{
    m_fault = what;
}

// Positions the reader at the next start of a record after the torn one at
// offset after; false, at the end, when there is none.
bool Reader::resync(qint64 after)
{
    if (findStart(after, m_size))
        return true;
    seekTo(m_size);
    return false;
}

// Looks for a start of a record after offset after that begins before limit, and
// stands there if there is one.
bool Reader::findStart(qint64 after, qint64 limit)
{
    seekTo(after + 1);
    if (m_header.isEmpty())
        return false; // nothing known to look for
    const qsizetype keep = m_header.size() - 1; // a start may straddle two reads
    for (;;) {
        const qsizetype hit = m_buffer.indexOf(m_header, m_at);
        if (hit >= 0) {
            m_at = hit;
            return offset() < limit;
        }
        m_at = qMax(m_at, m_buffer.size() - keep);
        if (offset() >= limit)
            return false;
        skipHoles();
        const qint64 had = m_buffer.size() - m_at;
        fill(had + kReadAhead);
        if (m_buffer.size() - m_at == had)
            return false;
    }
}

// A hole in a sparse file holds zeros, and a start of a record holds at most four
// of them, at its beginning: the reader may leap to four bytes before the next data.
void Reader::skipHoles()
{
    auto *file = qobject_cast<QFileDevice *>(m_device);
    const int fd = file ? file->handle() : -1;
    const qint64 readTo = m_base + m_buffer.size();
    if (fd < 0 || readTo >= m_size)
        return;
    const int saved = errno;
    const off_t data = ::lseek(fd, off_t(readTo), SEEK_DATA);
    const bool holesToTheEnd = data < 0 && errno == ENXIO;
    errno = saved;
    if (holesToTheEnd)
        seekTo(m_size);
    else if (data >= 0 && data - 4 > readTo)
        seekTo(data - 4);
    else
        (void)::lseek(fd, off_t(readTo), SEEK_SET); // where the device left it
}

void Reader::seekTo(qint64 at)
{
    at = qMin(at, m_size);
    if (at >= m_base && at <= m_base + m_buffer.size()) {
        m_at = qsizetype(at - m_base);
        return;
    }
    keepViews();
    m_device->seek(at);
    m_buffer.clear();
    m_base = at;
    m_at = 0;
}

} // namespace QCopSpool
