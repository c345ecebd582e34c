#ifndef QCOPSPOOLRECORD_H
#define QCOPSPOOLRECORD_H

#include "ezx_platform_export.h"

#include <QByteArray>
#include <QString>

#include <optional>

class QIODevice;

// The records of a message spool file, as QDataStream would write them: the channel
// and the message signature as NUL-terminated strings (a 32-bit big-endian length
// that counts the NUL, then the bytes), then the data block (its length, its bytes).
namespace QCopSpool {

struct Record
{
    qint64 offset = 0; // where it starts in the file
    QByteArray channel;
    QByteArray message;
    QByteArray data;
};

// The record's bytes; nothing when a field does not fit the 32-bit length.
EZX_PLATFORM_EXPORT std::optional<QByteArray> encode(const QByteArray &channel, const QByteArray &message, const QByteArray &data);
// Whether a field of this many bytes (a string's without its NUL) fits.
EZX_PLATFORM_EXPORT bool fits(qint64 size, bool isString);

// Reads records one at a time from the device's current position, so that memory
// stays bounded by the largest record, never by the file. The device's size bounds
// every length: a field that claims more is refused, as is a string of length 0 (a
// string always holds its NUL), with the offset where the record goes wrong.
class EZX_PLATFORM_EXPORT Reader
{
public:
    explicit Reader(QIODevice *device);

    // The next record; nothing at the end, or at the first fault (error() says which).
    std::optional<Record> next();
    // Empty when every byte read so far belonged to a whole record.
    QString error() const { return m_error; }

private:
    qint64 offset() const { return m_base + m_at; }
    bool fill(qint64 count);
    bool field(QByteArray *out, const char *what);
    bool text(QByteArray *out, const char *what);

    QIODevice *m_device;
    qint64 m_size;
    // What was read ahead: m_buffer[0] lies at m_base in the file, and m_at is next.
    QByteArray m_buffer;
    qint64 m_base;
    qsizetype m_at = 0;
    QString m_error;
};

} // namespace QCopSpool

#endif
