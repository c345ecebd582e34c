#include "ZMsg.h"

#include "qcopchannel.h"

#include <QBuffer>
#include <QtEndian>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct ZMsgData
{
    QByteArray channel;
    QByteArray message;
    bool local;
};

namespace {

const QByteArray kAppChannelPrefix = QByteArrayLiteral("EZX/Application/");
const QByteArray kSpoolPrefix = QByteArrayLiteral("/tmp/qcop-msg-");
const time_t kStaleAfterSeconds = 60;

// Closes the descriptor on every way out of the spooling step.
class SpoolFile
{
public:
    explicit SpoolFile(const QByteArray &name)
        : m_fd(::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666))
    {
    }
    ~SpoolFile() { close(); }
    SpoolFile(const SpoolFile &) = delete;
    SpoolFile &operator=(const SpoolFile &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    bool tryLock() { return ::flock(m_fd, LOCK_EX | LOCK_NB) == 0; }
    void unlock() { ::flock(m_fd, LOCK_UN); }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    void emptyIfStale()
    {
        struct stat st;
        const time_t now = ::time(nullptr);
        if (::fstat(m_fd, &st) != 0 || now == time_t(-1))
            return;
        if (st.st_mtime + kStaleAfterSeconds < now) {
            (void)::ftruncate(m_fd, 0);
            ::lseek(m_fd, 0, SEEK_SET);
        }
    }

    // One write for the whole record, so that a reader never meets half of one.
    void append(const QByteArray &record)
    {
        const char *p = record.constData();
        qsizetype left = record.size();
        while (left > 0) {
            const ssize_t n = ::write(m_fd, p, size_t(left));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            p += n;
            left -= n;
        }
    }

private:
    int m_fd;
};

void appendLength(QByteArray &out, quint32 length)
{
    const quint32 big = qToBigEndian(length);
    out.append(reinterpret_cast<const char *>(&big), sizeof big);
}

// Length and bytes include the terminating NUL, as QDataStream writes a char *.
void appendCString(QByteArray &out, const QByteArray &text)
{
    appendLength(out, quint32(text.size() + 1));
    out.append(text.constData(), text.size() + 1);
}

} // namespace

ZMsg::ZMsg(const QByteArray &channel, const QByteArray &message, bool local)
    : m_buffer(new QBuffer), d(new ZMsgData{channel, message, local})
{
    setDevice(m_buffer);
    m_buffer->open(QIODevice::WriteOnly);
}

ZMsg::~ZMsg()
{
    setDevice(nullptr);
    delete d;
    delete m_buffer;
}

QByteArray ZMsg::channel() const
{
    return d->channel;
}

QByteArray ZMsg::message() const
{
    return d->message;
}

QByteArray ZMsg::data() const
{
    return m_buffer->data();
}

void ZMsg::send()
{
    const QByteArray payload = data();
    const QByteArray fileName = spoolFileName(d->channel);
    // Only application channels have a spool file; any other goes out at once.
    if (!fileName.isEmpty() && spool(fileName, payload) != Spooled::Deliver)
        return;
    deliver(payload);
}

ZMsg::Spooled ZMsg::spool(const QByteArray &fileName, const QByteArray &data) const
{
    SpoolFile file(fileName);
    if (!file.isOpen())
        return Spooled::Deliver;
    if (!file.tryLock())
        return Spooled::Dropped;
    file.emptyIfStale();
    if (!QCopChannel::isRegistered(d->channel)) {
        file.append(spoolRecord(d->channel, d->message, data));
        file.unlock();
        return Spooled::Appended;
    }
    file.unlock();
    file.close();
    ::unlink(fileName.constData());
    return Spooled::Deliver;
}

void ZMsg::deliver(const QByteArray &data) const
{
    if (d->local)
        QCopChannel::sendLocally(d->channel, d->message, data);
    else
        QCopChannel::send(d->channel, d->message, data);
}

QByteArray ZMsg::spoolFileName(const QByteArray &channel)
{
    if (!channel.startsWith(kAppChannelPrefix))
        return QByteArray();
    const qsizetype start = kAppChannelPrefix.size();
    // A slash would reach out of /tmp; a NUL would cut the name short.
    if (channel.indexOf('/', start) >= 0 || channel.indexOf('\0', start) >= 0)
        return QByteArray();
    QByteArray file;
    file.reserve(kSpoolPrefix.size() + channel.size() - start);
    file.append(kSpoolPrefix).append(channel.constData() + start, channel.size() - start);
    return file;
}

QByteArray ZMsg::spoolRecord(const QByteArray &channel, const QByteArray &message,
                             const QByteArray &data)
{
    QByteArray record;
    record.reserve(12 + channel.size() + 1 + message.size() + 1 + data.size());
    appendCString(record, channel);
    appendCString(record, message);
    // A null array too gets the length 0, where QDataStream would write 0xffffffff.
    appendLength(record, quint32(data.size()));
    record.append(data);
    return record;
}
