// SPDX-License-Identifier: MIT
#ifndef QCOPSPOOLFILE_H
#define QCOPSPOOLFILE_H

#include "ezx_spool_export.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <ctime>
#include <functional>
#include <sys/types.h>

namespace QCopSpool {
struct Record;
}

// A message spool file: where messages for an application channel that nobody
// listens on wait for their receiver, /tmp/qcop-msg-<name> for the channel
// EZX/Application/<name>.
//
// The path lies in a directory anyone may write to, and the bus lets no user's
// messages reach another's applications: a spool file is used only when it is a
// regular file with one link, owned by this process's user and writable by no one
// else. It is created mode 0600, opened without following a link and without
// blocking, and once locked it must still be the file the path names (else it is
// opened again: once for a sender, until its deadline for a receiver; a file others
// keep replacing counts as held). Senders and receivers hold the file's exclusive
// lock around everything they do with it and with the channel's registration, so
// that no message falls between the two; nobody holds it for longer.
class EZX_SPOOL_EXPORT QCopSpoolFile
{
public:
    // The spool file of an application channel; empty for any other channel, and for
    // one whose name could not be a file of its own in /tmp.
    static QByteArray pathFor(const QByteArray &channel);
    // The channel whose spool file this is, from its name; empty for any other path.
    static QByteArray channelFor(const QByteArray &path);

    // What opening the file came to.
    enum class Opened {
        Locked,  // ours until this object goes
        Busy,    // another process holds the lock, or keeps replacing the file
        Missing, // no file, and none could be made (or none was to be)
        Refused, // something at the path that is not ours to use: a warning says whose
    };

    // What a receiver opens the file for: reading alone, or reading and cutting.
    enum class Access {
        Read,      // read(): no trace a watch on the file would see
        ReadWrite, // read(), cutFront(), take()
    };

    QCopSpoolFile() = default;
    ~QCopSpoolFile();
    QCopSpoolFile(const QCopSpoolFile &) = delete;
    QCopSpoolFile &operator=(const QCopSpoolFile &) = delete;

    // For a sender: created if missing; the lock is tried for about 20 ms, never
    // waited for in a blocking call.
    Opened openToWrite(const QByteArray &path);
    // For a receiver: waits for the lock, up to timeoutMs. create: make the file if
    // it is missing, so that there is a lock to hold while registering. Read access
    // alone leaves no trace a watch on the file would see.
    Opened openToTake(const QByteArray &path, bool create, int timeoutMs, Access access = Access::ReadWrite);

    // Last modified more than a minute ago: what it holds is for nobody any more.
    bool isStale() const;
    // Its size in bytes: as it was when locked, and after this object's own writes
    // and cuts.
    qint64 size() const { return m_size; }
    // Empties a stale file, with a warning that counts what it held.
    void emptyStale();
    // The whole record or nothing: a short write is cut back to where it began.
    // False with errno set when it could not be written.
    bool append(const QByteArray &record);

    // Hands each whole record from offset from on to handle, in order (its bytes last
    // for the call alone: keep a copy, a Batch for instance), until about
    // budget bytes have been read or the end; a stale file holds nothing, and torn
    // records are skipped (error, if given, tells of the first; else a warning).
    // Where the next read would begin.
    qint64 read(const QByteArray &channel, qint64 from, qint64 budget,
                const std::function<void(const QCopSpool::Record &)> &handle, QString *error = nullptr);
    // Takes the first bytes away, keeping whatever follows them; false with errno set.
    bool cutFront(qint64 bytes);
    // Reads every record, hands each to handle, and empties the file. The error of
    // the first torn or malformed record, else empty.
    QString take(const std::function<void(const QCopSpool::Record &)> &handle);

private:
    enum class Retry { Once, UntilDeadline };
    Opened open(const QByteArray &path, int flags, QDeadlineTimer deadline, Retry retry);
    int openOrCreate(const QByteArray &path, int flags);
    bool lock(QDeadlineTimer deadline);
    bool stillNamed(quint64 device, quint64 inode);
    qint64 readFrom(const QByteArray &channel, qint64 from, qint64 budget,
                    const std::function<void(const QCopSpool::Record &)> &handle, QString *error);
    int countRecords();
    void warnStale();
    void close();

    int m_fd = -1;
    QByteArray m_path;
    // As the path showed it once locked; nobody else writes while the lock is ours.
    // Fixed widths: the layout stays whatever an application sets for off_t and time_t.
    qint64 m_modified = 0;
    qint64 m_size = 0;
};

#endif
