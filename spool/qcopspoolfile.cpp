// SPDX-License-Identifier: MIT
#include "qcopspoolfile.h"

#include "appchannel.h"
#include "ezxerrnokeeper.h"
#include "qcopspoolrecord.h"
#include "spoollogging.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using QCopSpool::lcSpool;

namespace {

const QByteArray kSpoolPrefix = QByteArrayLiteral("/tmp/qcop-msg-");
const time_t kStaleAfterSeconds = 60;
const mode_t kSpoolMode = 0600; // the bus too lets no other user's messages through
// A holder keeps the lock for one question and one write or send: well under a
// millisecond, so a sender that finds it taken is let in long before this.
const int kSenderLockMs = 20;
// Between tries for a taken lock: short, so that a waiter looks often while holders
// come and go, and jittered, so that waiters do not fall into step. Never doubled: a
// pause of milliseconds would miss the moments the lock is free.
const int kMinPauseUs = 20;
const int kMaxPauseUs = 250;

QByteArray ownerName(uid_t uid)
{
    char buffer[1024];
    struct passwd entry;
    struct passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QByteArray(found->pw_name) + " (" + QByteArray::number(uid) + ')';
    return "uid " + QByteArray::number(uid);
}

// Why a file is not one to read or write, or nothing when it is.
const char *unusable(const struct stat &st)
{
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (S_ISDIR(st.st_mode))
        return "a directory";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_nlink > 1)
        return "more than one link";
    if (st.st_uid != ::geteuid())
        return "another user's";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "writable by others";
    return nullptr;
}

// Told in a warning, or to the caller that tells it itself.
void refuse(const QByteArray &path, const struct stat &st, const char *why, QCopSpoolFile::Refusal *refusal)
{
    const EzxErrnoKeeper keep;
    const QCopSpoolFile::Refusal found{why, true, quint32(st.st_uid), quint32(st.st_mode)};
    if (refusal)
        *refusal = found;
    else
        qCWarning(lcSpool, "%s: neither read nor written", found.text(path).constData());
}

void pause()
{
    QThread::usleep(QRandomGenerator::global()->bounded(kMinPauseUs, kMaxPauseUs + 1));
}

// Tries for the lock after short pauses until the deadline, so that no wait outlasts it.
bool flockWithin(int fd, int operation, QDeadlineTimer deadline)
{
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (deadline.hasExpired())
            return false;
        pause();
    }
}

// A short write: its bytes go again only when they are the file's last, under the
// exclusive lock (a record of another sender may follow them, and with it they stay,
// to be skipped as torn). Taking the lock exclusive may let a shared one go first:
// the file is left alone after this either way.
void cutBack(int fd, qint64 written, const QByteArray &record)
{
    const off_t end = ::lseek(fd, 0, SEEK_CUR); // just past what the write put in
    if (end < written || !flockWithin(fd, LOCK_EX, QDeadlineTimer(kSenderLockMs, Qt::PreciseTimer)))
        return;
    struct stat st;
    QByteArray there(qsizetype(written), Qt::Uninitialized);
    if (::fstat(fd, &st) == 0 && st.st_size == end
        && ::pread(fd, there.data(), size_t(written), end - off_t(written)) == ssize_t(written)
        && std::memcmp(there.constData(), record.constData(), size_t(written)) == 0)
        (void)::ftruncate(fd, end - off_t(written));
}

bool staleAt(qint64 modified)
{
    const time_t now = ::time(nullptr);
    return now != time_t(-1) && modified + kStaleAfterSeconds < now;
}

} // namespace

QByteArray QCopSpoolFile::Refusal::text(const QByteArray &path) const
{
    if (!found)
        return "no spool file can be made at " + path + " (" + reason + ')';
    return path + " is not a spool file to use (" + reason + "; owner " + ownerName(uid_t(owner)) + ", mode "
           + QByteArray::number(mode & 07777, 8).rightJustified(4, '0') + ')';
}

QByteArray QCopSpoolFile::pathFor(const QByteArray &channel)
{
    if (!AppChannel::isApplicationChannel(channel))
        return QByteArray();
    const qsizetype start = AppChannel::prefixSize;
    // A slash would reach out of /tmp; a NUL would cut the name short.
    if (channel.indexOf('/', start) >= 0 || channel.indexOf('\0', start) >= 0)
        return QByteArray();
    QByteArray path;
    path.reserve(kSpoolPrefix.size() + channel.size() - start);
    path.append(kSpoolPrefix).append(channel.constData() + start, channel.size() - start);
    return path;
}

QByteArray QCopSpoolFile::channelFor(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    const QByteArray name = path.mid(slash + 1);
    const QByteArray prefix = kSpoolPrefix.mid(kSpoolPrefix.lastIndexOf('/') + 1);
    return name.startsWith(prefix) ? AppChannel::ofName(QByteArrayView(name).sliced(prefix.size())) : QByteArray();
}

QCopSpoolFile::~QCopSpoolFile()
{
    close();
}

QCopSpoolFile::Opened QCopSpoolFile::openToWrite(const QByteArray &path)
{
    return openToWrite(path, nullptr);
}

QCopSpoolFile::Opened QCopSpoolFile::openToWrite(const QByteArray &path, Refusal *refusal)
{
    // Once more only: a file others keep replacing is as good as held.
    return open(path, O_RDWR | O_APPEND | O_CREAT, QDeadlineTimer(kSenderLockMs, Qt::PreciseTimer), Retry::Once, refusal);
}

QCopSpoolFile::Opened QCopSpoolFile::openToTake(const QByteArray &path, IfMissing ifMissing, int timeoutMs,
                                                Access access)
{
    return openToTake(path, ifMissing, timeoutMs, access, nullptr);
}

QCopSpoolFile::Opened QCopSpoolFile::openToTake(const QByteArray &path, IfMissing ifMissing, int timeoutMs,
                                                Access access, Refusal *refusal)
{
    // As often as the deadline allows: a receiver must not go on without the lock.
    const int flags = (access == Access::Read ? O_RDONLY : O_RDWR) | (ifMissing == IfMissing::Create ? O_CREAT : 0);
    return open(path, flags, QDeadlineTimer(timeoutMs, Qt::PreciseTimer), Retry::UntilDeadline, refusal);
}

// Made mode 0600 whatever the umask; one made by another process meanwhile is opened.
int QCopSpoolFile::openOrCreate(const QByteArray &path, int flags)
{
    const int plain = (flags & ~O_CREAT) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const int fd = ::open(path.constData(), plain);
    if (fd >= 0 || errno != ENOENT || !(flags & O_CREAT))
        return fd;
    const int made = ::open(path.constData(), plain | O_CREAT | O_EXCL, kSpoolMode);
    if (made >= 0) {
        (void)::fchmod(made, kSpoolMode); // what the umask took away
        return made;
    }
    return errno == EEXIST ? ::open(path.constData(), plain) : -1;
}

QCopSpoolFile::Opened QCopSpoolFile::open(const QByteArray &path, int flags, QDeadlineTimer deadline, Retry retry)
{
    return open(path, flags, deadline, retry, nullptr);
}

QCopSpoolFile::Opened QCopSpoolFile::open(const QByteArray &path, int flags, QDeadlineTimer deadline, Retry retry,
                                          Refusal *refusal)
{
    close();
    // Opened for appending: a sender's.
    const bool sender = (flags & O_APPEND) != 0;
    // Locked, the path may name another file by now (removed, replaced): the file
    // we hold would be an orphan that nobody reads. Then again, while allowed.
    for (int attempt = 0; attempt < 2 || (retry == Retry::UntilDeadline && !deadline.hasExpired()); ++attempt) {
        m_fd = openOrCreate(path, flags);
        struct stat st;
        if (m_fd < 0) {
            const int error = errno;
            if (::lstat(path.constData(), &st) == 0) {
                const char *why = unusable(st);
                refuse(path, st, why ? why : std::strerror(error), refusal);
                errno = error;
                return Opened::Refused;
            }
            if (refusal)
                *refusal = Refusal{std::strerror(error), false, 0, 0};
            errno = error;
            return Opened::Missing;
        }
        if (::fstat(m_fd, &st) != 0) {
            close();
            return Opened::Missing;
        }
        // No link left: removed by a sender just now, like a file replaced below.
        if (st.st_nlink == 0 && S_ISREG(st.st_mode)) {
            close();
            continue;
        }
        if (const char *why = unusable(st)) {
            refuse(path, st, why, refusal);
            close();
            return Opened::Refused;
        }
        // Senders share the lock; emptying a stale file needs it alone.
        const bool emptying = sender && st.st_size > 0 && staleAt(st.st_mtime);
        if (!lock(deadline, sender && !emptying ? LOCK_SH : LOCK_EX)) {
            close();
            return Opened::Busy;
        }
        m_path = path;
        if (stillNamed(st.st_dev, st.st_ino)) {
            // Stale still, now that nobody else can write: another sender may have
            // emptied or written it meanwhile.
            if (emptying && isStale())
                emptyStale();
            return Opened::Locked;
        }
        close();
    }
    // Others keep taking it away: as good as held by them.
    return Opened::Busy;
}

bool QCopSpoolFile::lock(QDeadlineTimer deadline)
{
    return lock(deadline, LOCK_EX);
}

bool QCopSpoolFile::lock(QDeadlineTimer deadline, int operation)
{
    return flockWithin(m_fd, operation, deadline);
}

// The path still names the file we opened, and only it names that file.
bool QCopSpoolFile::stillNamed(quint64 device, quint64 inode)
{
    struct stat named;
    if (::lstat(m_path.constData(), &named) != 0 || unusable(named) || named.st_dev != device
        || named.st_ino != inode)
        return false;
    m_modified = named.st_mtime;
    m_size = named.st_size;
    return true;
}

bool QCopSpoolFile::isStale() const
{
    return staleAt(m_modified);
}

int QCopSpoolFile::countRecords()
{
    int count = 0;
    QString ignored;
    readFrom(QByteArray(), 0, m_size, [&count](const QCopSpool::Record &) { ++count; }, &ignored);
    return count;
}

void QCopSpoolFile::warnStale()
{
    const int count = countRecords();
    qCWarning(lcSpool, "%s: last written %lld s ago, for nobody any more: %d records emptied", m_path.constData(),
              (long long)(::time(nullptr) - m_modified), count);
}

void QCopSpoolFile::emptyStale()
{
    if (m_size == 0)
        return;
    // A no-op when it is exclusive already; a shared one is let go if others share it.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        (void)::flock(m_fd, LOCK_SH | LOCK_NB);
        return;
    }
    warnStale();
    if (::ftruncate(m_fd, 0) == 0)
        m_size = 0;
}

bool QCopSpoolFile::append(const QByteArray &record)
{
    ssize_t n;
    do
        n = ::write(m_fd, record.constData(), size_t(record.size()));
    while (n < 0 && errno == EINTR);
    if (n == ssize_t(record.size())) {
        m_size += record.size();
        return true;
    }
    // Not again for the rest: what it writes need not follow this part any more.
    const int error = n < 0 ? errno : ENOSPC;
    if (n > 0)
        cutBack(m_fd, n, record);
    errno = error;
    return false;
}

qint64 QCopSpoolFile::read(const QByteArray &channel, qint64 from, qint64 budget,
                           const std::function<void(const QCopSpool::Record &)> &handle, QString *error)
{
    if (!isStale())
        return readFrom(channel, from, budget, handle, error);
    if (m_size > 0)
        warnStale();
    return m_size;
}

qint64 QCopSpoolFile::readFrom(const QByteArray &channel, qint64 from, qint64 budget,
                               const std::function<void(const QCopSpool::Record &)> &handle, QString *error)
{
    if (from >= m_size)
        return m_size;
    QFile file;
    // The reader reads ahead itself.
    if (!file.open(m_fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle)
        || !file.seek(from)) {
        if (error)
            *error = file.errorString();
        return from;
    }
    QCopSpool::Reader reader(&file, channel, QCopSpool::Reader::Bytes::Views);
    qint64 taken = 0;
    while (taken < budget) {
        const std::optional<QCopSpool::Record> record = reader.next();
        if (!record)
            break;
        taken += record->end - record->offset;
        handle(*record);
    }
    if (error)
        *error = reader.error();
    else if (reader.tornCount() > 0)
        qCWarning(lcSpool, "%s: %d torn stretches skipped, the first: %s", m_path.constData(), reader.tornCount(),
                  qPrintable(reader.error()));
    return reader.offset();
}

bool QCopSpoolFile::cutFront(qint64 bytes)
{
    if (bytes <= 0)
        return true;
    if (bytes < m_size) {
        // What was appended meanwhile moves to the front, a piece at a time.
        QByteArray piece(64 * 1024, Qt::Uninitialized);
        for (qint64 from = bytes; from < m_size;) {
            const ssize_t got = ::pread(m_fd, piece.data(), size_t(qMin<qint64>(piece.size(), m_size - from)), off_t(from));
            if (got <= 0 || ::pwrite(m_fd, piece.constData(), size_t(got), off_t(from - bytes)) != got)
                return false;
            from += got;
        }
    }
    const off_t kept = off_t(qMax<qint64>(0, m_size - bytes));
    if (::ftruncate(m_fd, kept) != 0)
        return false;
    m_size = kept;
    return true;
}

QString QCopSpoolFile::take(const std::function<void(const QCopSpool::Record &)> &handle)
{
    QString error;
    if (!isStale())
        readFrom(channelFor(m_path), 0, m_size, handle, &error);
    (void)::ftruncate(m_fd, 0);
    m_size = 0;
    return error;
}

void QCopSpoolFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd); // lets the lock go
    m_fd = -1;
    m_path.clear();
}
