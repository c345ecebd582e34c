// SPDX-License-Identifier: MIT
#include "qcopspoolfile.h"

#include "appchannel.h"
#include "qcopspoolrecord.h"
#include "spoollogging.h"

#include <QDeadlineTimer>
#include <QFile>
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
// A sender holds the lock for one question and one write: others queue behind it.
const int kSenderLockMs = 20;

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

void warnRefused(const QByteArray &path, const struct stat &st, const char *why)
{
    const QCopSpool::ErrnoKeeper keep;
    qCWarning(lcSpool, "%s is not a spool file to use (%s; owner %s, mode %04o): neither read nor written",
              path.constData(), why, ownerName(st.st_uid).constData(), unsigned(st.st_mode & 07777));
}

} // namespace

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
    // Once more only: a file others keep replacing is as good as held.
    return open(path, O_RDWR | O_APPEND | O_CREAT, QDeadlineTimer(kSenderLockMs), Retry::Once);
}

QCopSpoolFile::Opened QCopSpoolFile::openToTake(const QByteArray &path, bool create, int timeoutMs, Access access)
{
    // As often as the deadline allows: a receiver must not go on without the lock.
    const int flags = (access == Access::Read ? O_RDONLY : O_RDWR) | (create ? O_CREAT : 0);
    return open(path, flags, QDeadlineTimer(timeoutMs), Retry::UntilDeadline);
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
    close();
    // Locked, the path may name another file by now (removed, replaced): the file
    // we hold would be an orphan that nobody reads. Then again, while allowed.
    for (int attempt = 0; attempt < 2 || (retry == Retry::UntilDeadline && !deadline.hasExpired()); ++attempt) {
        m_fd = openOrCreate(path, flags);
        struct stat st;
        if (m_fd < 0) {
            const int error = errno;
            if (::lstat(path.constData(), &st) == 0) {
                errno = error;
                warnRefused(path, st, std::strerror(error));
                return Opened::Refused;
            }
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
            warnRefused(path, st, why);
            close();
            return Opened::Refused;
        }
        if (!lock(deadline)) {
            close();
            return Opened::Busy;
        }
        m_path = path;
        if (stillNamed(st.st_dev, st.st_ino))
            return Opened::Locked;
        close();
    }
    // Others keep taking it away: as good as held by them.
    return Opened::Busy;
}

// Non-blocking tries until the deadline, so that no wait outlasts it.
bool QCopSpoolFile::lock(QDeadlineTimer deadline)
{
    for (unsigned pause = 1;; pause = qMin(pause * 2, 20u)) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(qMin<qint64>(pause, qMax<qint64>(1, deadline.remainingTime())));
    }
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
    const time_t now = ::time(nullptr);
    return now != time_t(-1) && m_modified + kStaleAfterSeconds < now;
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
    warnStale();
    if (::ftruncate(m_fd, 0) == 0)
        m_size = 0;
}

bool QCopSpoolFile::append(const QByteArray &record)
{
    const char *p = record.constData();
    qsizetype left = record.size();
    while (left > 0) {
        const ssize_t n = ::write(m_fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Half a record would cost a reader a search for the next one.
            const int error = n < 0 ? errno : ENOSPC;
            (void)::ftruncate(m_fd, m_size);
            errno = error;
            return false;
        }
        p += n;
        left -= n;
    }
    m_size += record.size();
    return true;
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
