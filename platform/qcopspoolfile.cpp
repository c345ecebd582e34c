#include "qcopspoolfile.h"

#include "ezxlogging.h"
#include "qcopspoolrecord.h"

#include <QFile>

#include <QDeadlineTimer>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QByteArray kAppChannelPrefix = QByteArrayLiteral("EZX/Application/");
const QByteArray kSpoolPrefix = QByteArrayLiteral("/tmp/qcop-msg-");
const time_t kStaleAfterSeconds = 60;
const mode_t kSpoolMode = 0666; // any application may queue for any other

bool isUsable(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

} // namespace

QByteArray QCopSpoolFile::pathFor(const QByteArray &channel)
{
    if (!channel.startsWith(kAppChannelPrefix))
        return QByteArray();
    const qsizetype start = kAppChannelPrefix.size();
    // A slash would reach out of /tmp; a NUL would cut the name short.
    if (channel.indexOf('/', start) >= 0 || channel.indexOf('\0', start) >= 0)
        return QByteArray();
    QByteArray path;
    path.reserve(kSpoolPrefix.size() + channel.size() - start);
    path.append(kSpoolPrefix).append(channel.constData() + start, channel.size() - start);
    return path;
}

QCopSpoolFile::~QCopSpoolFile()
{
    close();
}

QCopSpoolFile::Opened QCopSpoolFile::openToWrite(const QByteArray &path)
{
    // Once more only: a sender that cannot have the file sends directly.
    return open(path, O_WRONLY | O_APPEND | O_CREAT, QDeadlineTimer(0), Retry::Once);
}

QCopSpoolFile::Opened QCopSpoolFile::openToTake(const QByteArray &path, bool create, int timeoutMs)
{
    // As often as the deadline allows: every sender that finds the receiver listening
    // takes the file away, and a receiver must not go on without the lock.
    return open(path, O_RDWR | (create ? O_CREAT : 0), QDeadlineTimer(timeoutMs), Retry::UntilDeadline);
}

QCopSpoolFile::Opened QCopSpoolFile::open(const QByteArray &path, int flags, QDeadlineTimer deadline, Retry retry)
{
    close();
    // Locked, the path may name another file by now (removed, replaced): the file
    // we hold would be an orphan that nobody reads. Then again, while allowed.
    for (int attempt = 0; attempt < 2 || (retry == Retry::UntilDeadline && !deadline.hasExpired()); ++attempt) {
        m_fd = ::open(path.constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kSpoolMode);
        struct stat st;
        if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
            qCDebug(lcSpool, "%s is not a spool file to use: %s", path.constData(),
                    m_fd < 0 ? std::strerror(errno) : "not a regular file with one link");
            close();
            return Opened::Unusable;
        }
        // No link left: removed by a sender just now, like a file replaced below.
        if (st.st_nlink == 0) {
            close();
            continue;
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

bool QCopSpoolFile::lock(QDeadlineTimer deadline)
{
    for (unsigned pause = 1;; pause = qMin(pause * 2, 20u)) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (deadline.hasExpired())
            return false;
        // Holders keep it for one record or one registration: a short wait.
        QThread::msleep(qMin<qint64>(pause, qMax<qint64>(1, deadline.remainingTime())));
    }
}

// The path still names the file we opened, and only it names that file.
bool QCopSpoolFile::stillNamed(dev_t device, ino_t inode)
{
    struct stat named;
    if (::lstat(m_path.constData(), &named) != 0 || !isUsable(named) || named.st_dev != device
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

void QCopSpoolFile::empty()
{
    if (::ftruncate(m_fd, 0) == 0) {
        ::lseek(m_fd, 0, SEEK_SET);
        m_size = 0;
    }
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
            // Half a record would make every later one unreadable.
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

void QCopSpoolFile::remove()
{
    ::unlink(m_path.constData());
}

QString QCopSpoolFile::take(const std::function<void(const QCopSpool::Record &)> &handle)
{
    QString error;
    if (!isStale()) {
        QFile file;
        ::lseek(m_fd, 0, SEEK_SET);
        // The reader reads ahead itself.
        if (!file.open(m_fd, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
            return file.errorString();
        QCopSpool::Reader reader(&file);
        while (const std::optional<QCopSpool::Record> record = reader.next())
            handle(*record);
        error = reader.error();
    }
    empty();
    return error;
}

void QCopSpoolFile::close()
{
    if (m_fd >= 0)
        ::close(m_fd); // lets the lock go
    m_fd = -1;
    m_path.clear();
}
