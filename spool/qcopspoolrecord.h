// SPDX-License-Identifier: MIT
#ifndef QCOPSPOOLRECORD_H
#define QCOPSPOOLRECORD_H

#include "ezx_spool_export.h"

#include <QByteArray>
#include <QString>

#include <optional>

class QIODevice;

// The records of a message spool file, as QDataStream would write them: the channel
// and the message signature as NUL-terminated strings (a 32-bit big-endian length
// that counts the NUL, then the bytes), then the data block (its length, its bytes).
namespace QCopSpool {

// What the bus carries in one message's data block, and far less for its texts: a
// record claiming more was never written whole by a sender.
inline constexpr qint64 maxDataBytes = qint64(64) << 20;
inline constexpr qint64 maxTextBytes = 64 * 1024; // a string's, with its NUL

// One whole record of a spool file, and where it lies.
struct Record
{
    qint64 offset = 0; // where it starts in the file
    qint64 end = 0;    // where the next one starts
    QByteArray channel; // the channel it is for
    QByteArray message; // its signature
    QByteArray data;    // its data block
};

// The record's bytes; nothing when a field is over its limit.
EZX_SPOOL_EXPORT std::optional<QByteArray> encode(const QByteArray &channel, const QByteArray &message, const QByteArray &data);
// A record's fields: its channel and message are strings, with a NUL of their own.
enum class Field { String, Data };
// Whether a field of this many bytes (a string's without its NUL) is within its limit.
EZX_SPOOL_EXPORT bool fits(qint64 size, Field field);

// Reads records one at a time from the device's current position; memory grows
// with the bytes that really arrive, never with what a length claims.
//
// Every record of one file begins with the same channel: the one given, else the
// first whole record's. A record that is torn (a sender killed in the middle of its
// append), claims more than its limit or is not followed by the start of another
// costs itself alone: the reader looks for the next start of a record and goes on
// there, and error() tells of the first such fault.
class EZX_SPOOL_EXPORT Reader
{
public:
    // Views: a record's message and data (but for a large block) are views of the
    // reader's buffer, valid until the next call of next(); else copies of their own.
    enum class Bytes { Copies, Views };

    // Reads the records of device from where it stands, those for channel (or, when
    // that is empty, for the first whole record's), as copies or views.
    explicit Reader(QIODevice *device, const QByteArray &channel = QByteArray(), Bytes bytes = Bytes::Copies);

    // The next whole record; nothing at the end.
    std::optional<Record> next();
    // Empty when every byte read so far belonged to a whole record.
    QString error() const { return m_error; }
    // How many stretches of the file were skipped as torn.
    int tornCount() const { return m_torn; }
    // Where the next record would start: after the last one handed back, or the end.
    qint64 offset() const { return m_base + m_at; }

private:
    enum class Parsed { Whole, Torn, End };
    Parsed parse(Record *record);
    bool fill(qint64 count);
    bool field(QByteArray *out, qint64 limit, const char *what);
    bool text(QByteArray *out, const char *what);
    // What a tail too short to tell counts as: the start of a record (torn itself, found
    // on its turn) or none.
    enum class ShortTail { NoStart, Start };
    bool startsRecord(ShortTail shortTail);
    void learn(const QByteArray &channel);
    bool resync(qint64 after);
    bool findStart(qint64 after, qint64 limit);
    void skipHoles();
    void seekTo(qint64 at);
    void fault(const QString &what);
    QByteArray view(qsizetype at, qsizetype size, QByteArray *into);
    void keepViews();

    QIODevice *m_device;
    bool m_viewing;
    qint64 m_size;
    QByteArray m_channel;
    QByteArray m_header; // the bytes every record starts with, once the channel is known
    // What was read ahead: m_buffer[0] lies at m_base in the file, and m_at is next.
    QByteArray m_buffer;
    qint64 m_base;
    qsizetype m_at = 0;
    // The current record's views, made copies of their own before the buffer changes.
    QByteArray *m_views[3] = {};
    int m_viewCount = 0;
    QString m_error;
    QString m_fault; // the current record's, until it is known to be torn
    int m_torn = 0;
};

} // namespace QCopSpool

#endif
