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
// keep replacing counts as held).
//
// The file's flock() is held around everything done with it and with the channel's
// registration, so that no message falls between the two, and for nothing more.
// Senders hold it shared: they never wait for each other, only for a receiver, and
// each appends its record with one write() on a descriptor opened for appending,
// which keeps whole records from interleaving. A receiver, and a sender emptying a
// stale file, hold it exclusive.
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

    // What a receiver does where no file is: make one, or tell it (Opened::Missing).
    enum class IfMissing { Create, ReturnMissing };

    // What a receiver opens the file for: reading alone, or reading and cutting.
    enum class Access {
        Read,      // read(): no trace a watch on the file would see
        ReadWrite, // read(), cutFront(), take()
    };

    // What kept a spool path from being used, for a caller that tells it itself: what
    // is there (Refused), or why nothing could be made there (Missing).
    struct Refusal
    {
        QByteArray reason; // "another user's", "a symbolic link", "Read-only file system", ...
        bool found = false; // something is at the path: owner and mode are its
        quint32 owner = 0; // the uid that owns what is there
        quint32 mode = 0; // as lstat() gives it, with the file's type
        // "PATH is not a spool file to use (REASON; owner NAME (UID), mode 0644)", or
        // "no spool file can be made at PATH (REASON)".
        QByteArray text(const QByteArray &path) const;
    };

    QCopSpoolFile() = default;
    ~QCopSpoolFile();
    QCopSpoolFile(const QCopSpoolFile &) = delete;
    QCopSpoolFile &operator=(const QCopSpoolFile &) = delete;

    // For a sender: created if missing, opened for appending, and locked shared. A file
    // that is stale when opened is locked exclusive instead, and emptied once locked if
    // it is stale still. The lock is tried again after short pauses for about 20 ms,
    // never waited for in a blocking call. A refusal is told in a warning.
    Opened openToWrite(const QByteArray &path);
    // As openToWrite(path), with a refusal told in refusal alone, for the caller to tell.
    Opened openToWrite(const QByteArray &path, Refusal *refusal);
    // For a receiver: locked exclusive, waiting for the lock up to timeoutMs. Created
    // where missing so that there is a lock to hold while registering. Read access
    // alone leaves no trace a watch on the file would see.
    Opened openToTake(const QByteArray &path, IfMissing ifMissing, int timeoutMs, Access access = Access::ReadWrite);
    // As the one above, with a refusal told in refusal alone, for the caller to tell.
    Opened openToTake(const QByteArray &path, IfMissing ifMissing, int timeoutMs, Access access, Refusal *refusal);

    // Last modified more than a minute ago: what it holds is for nobody any more.
    bool isStale() const;
    // Its size in bytes: as it was when locked, and after this object's own writes
    // and cuts.
    qint64 size() const { return m_size; }
    // Empties a stale file, with a warning that counts what it held. Only under the
    // exclusive lock: held already, or had at once; else the file stays as it is.
    void emptyStale();
    // The record with one write(): whole, or, when the write falls short, cut back to
    // where it began if nothing follows it (another sender's record may), else left
    // to be skipped as torn. False with errno set when it was not written whole.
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
    Opened open(const QByteArray &path, int flags, QDeadlineTimer deadline, Retry retry, Refusal *refusal);
    int openOrCreate(const QByteArray &path, int flags);
    bool lock(QDeadlineTimer deadline);
    bool lock(QDeadlineTimer deadline, int operation);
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
