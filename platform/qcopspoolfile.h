#ifndef QCOPSPOOLFILE_H
#define QCOPSPOOLFILE_H

#include "ezx_platform_export.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QString>

#include <ctime>
#include <functional>

namespace QCopSpool {
struct Record;
}

// A message spool file: where messages for an application channel that nobody
// listens on wait for their receiver, /tmp/qcop-msg-<name> for the channel
// EZX/Application/<name>.
//
// The path lies in a directory anyone may write to, so nothing found there is taken
// on trust: only a regular file with one link is used, opened without following a
// link and without blocking, and once locked it must still be the file the path
// names (else it is opened again: once for a sender, until its deadline for a
// receiver; a file others keep replacing counts as held). Senders and receivers hold the file's
// exclusive lock around everything they do with it and with the channel's
// registration, so that no message falls between the two.
class EZX_PLATFORM_EXPORT QCopSpoolFile
{
public:
    // The spool file of an application channel; empty for any other channel, and for
    // one whose name could not be a file of its own in /tmp.
    static QByteArray pathFor(const QByteArray &channel);

    enum class Opened {
        Locked,   // ours until this object goes
        Busy,     // another process holds the lock, or keeps replacing the file
        Unusable, // missing, or not a regular file with one link, or cannot be opened
    };

    QCopSpoolFile() = default;
    ~QCopSpoolFile();
    QCopSpoolFile(const QCopSpoolFile &) = delete;
    QCopSpoolFile &operator=(const QCopSpoolFile &) = delete;

    // For a sender: created if missing; the lock is tried once, never waited for.
    Opened openToWrite(const QByteArray &path);
    // For a receiver: waits for the lock, up to timeoutMs. create: make the file if
    // it is missing, so that there is a lock to hold while registering.
    Opened openToTake(const QByteArray &path, bool create, int timeoutMs);

    // Last modified more than a minute ago: what it holds is for nobody any more.
    bool isStale() const;
    void empty();
    // The whole record or nothing: a short write is cut back to where it began.
    // False with errno set when it could not be written.
    bool append(const QByteArray &record);
    // Takes the path away while the lock is still held.
    void remove();
    // Reads every record from the start, hands each to handle, in order, and empties
    // the file; a stale file holds nothing. The error of a torn or malformed record
    // (what came before it was handed out), else empty.
    QString take(const std::function<void(const QCopSpool::Record &)> &handle);

private:
    enum class Retry { Once, UntilDeadline };
    Opened open(const QByteArray &path, int flags, QDeadlineTimer deadline, Retry retry);
    bool lock(QDeadlineTimer deadline);
    bool stillNamed(dev_t device, ino_t inode);
    void close();

    int m_fd = -1;
    QByteArray m_path;
    // As the path showed it once locked; nobody else writes while the lock is ours.
    time_t m_modified = 0;
    off_t m_size = 0;
};

#endif
