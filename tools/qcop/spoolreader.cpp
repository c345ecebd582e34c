#include "spoolreader.h"

#include <QtEndian>

namespace {

class Cursor
{
public:
    explicit Cursor(const QByteArray &bytes) : m_bytes(bytes) {}

    qint64 offset() const { return m_pos; }
    bool atEnd() const { return m_pos == m_bytes.size(); }

    // A length-prefixed field; nothing when the bytes run out first.
    bool field(QByteArray *out, QString *error, const char *what)
    {
        const qint64 start = m_pos;
        if (m_bytes.size() - m_pos < 4) {
            *error = QStringLiteral("torn %1 length at offset %2").arg(QLatin1String(what)).arg(start);
            return false;
        }
        const quint32 length = qFromBigEndian<quint32>(m_bytes.constData() + m_pos);
        m_pos += 4;
        if (qint64(length) > m_bytes.size() - m_pos) {
            *error = QStringLiteral("%1 at offset %2 claims %3 bytes, %4 are left")
                         .arg(QLatin1String(what)).arg(start).arg(length).arg(m_bytes.size() - m_pos);
            return false;
        }
        *out = m_bytes.mid(m_pos, length);
        m_pos += length;
        return true;
    }

    // A field holding a NUL-terminated string, returned without its NUL.
    bool text(QByteArray *out, QString *error, const char *what)
    {
        const qint64 start = m_pos;
        QByteArray raw;
        if (!field(&raw, error, what))
            return false;
        if (raw.isEmpty() || raw.back() != '\0' || raw.indexOf('\0') != raw.size() - 1) {
            *error = QStringLiteral("%1 at offset %2 is not a NUL-terminated string")
                         .arg(QLatin1String(what)).arg(start);
            return false;
        }
        raw.chop(1);
        *out = raw;
        return true;
    }

private:
    const QByteArray &m_bytes;
    qint64 m_pos = 0;
};

} // namespace

SpoolContents readSpool(const QByteArray &bytes)
{
    SpoolContents contents;
    Cursor cursor(bytes);
    while (!cursor.atEnd()) {
        SpoolRecord record;
        record.offset = cursor.offset();
        if (!cursor.text(&record.channel, &contents.error, "channel")
            || !cursor.text(&record.message, &contents.error, "message")
            || !cursor.field(&record.data, &contents.error, "data"))
            return contents;
        contents.records.append(record);
    }
    return contents;
}
