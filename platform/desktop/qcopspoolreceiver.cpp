// SPDX-License-Identifier: MIT
#include "qcopspoolreceiver.h"

#include "ezxerrnokeeper.h"
#include "ezxlogging.h"
#include "qcopbus.h"
#include "qcopchannel.h"
#include "qcopspoolbatch.h"
#include "qcopspoolfile.h"
#include "qcopspoolrecord.h"
#include "qcoptuning.h"
#include "qcopwire.h"

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

QList<QCopSpoolReceiver *> QCopSpoolReceiver::s_running;

namespace {

// openToTake() takes its wait in milliseconds.
constexpr int kStartLockMs = int(QCopTuning::kStartLockWait.count());
constexpr int kLaterLockMs = int(QCopTuning::kLaterLockWait.count());

// What tells one record from another without keeping its bytes.
quint64 digestOf(const QCopSpool::Record &record)
{
    const size_t seed = qHash(record.message, 0);
    quint64 digest = qHash(record.data, seed);
    if constexpr (sizeof(size_t) < sizeof(quint64))
        digest = digest << 32 | qHash(record.data, seed ^ 0x9e3779b9u);
    return digest;
}

qint64 nanoseconds(const struct timespec &t)
{
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

} // namespace

bool QCopSpoolReceiver::Seen::operator==(const Seen &other) const
{
    return device == other.device && inode == other.inode && size == other.size && modifiedNs == other.modifiedNs
           && changedNs == other.changedNs;
}

QCopSpoolReceiver::QCopSpoolReceiver(const QByteArray &channel, bool spooled, QObject *parent)
    : QObject(parent), m_channel(channel), m_path(spooled ? QCopSpoolFile::pathFor(channel) : QByteArray())
{
    m_again.setSingleShot(true);
    m_again.setInterval(QCopTuning::kLockRetryInterval);
    connect(&m_again, &QTimer::timeout, this, [this] {
        if (!m_running)
            return;
        take();
        cutHandedOut();
    });
}

QCopSpoolReceiver::~QCopSpoolReceiver()
{
    s_running.removeOne(this);
}

bool QCopSpoolReceiver::start()
{
    m_running = true;
    if (!m_path.isEmpty()) {
        if (const int r = watch(); r < 0) {
            const EzxErrnoKeeper keep;
            qCWarning(lcSpool, "cannot watch %s: %s; what is spooled for %s while it runs waits for its next start",
                      m_path.constData(), std::strerror(-r), m_channel.constData());
        }
        // The connections to the bus made, and welcomed, before the lock is taken:
        // under it, senders wait while the registration costs its round trips alone.
        QCopChannel::isRegistered(m_channel);
    }
    {
        // Held from before the registration until read: a sender either spooled
        // before, and the record is read here, or finds the channel taken.
        QCopSpoolFile spool;
        QCopSpoolFile::Refusal refusal;
        const QCopSpoolFile::Opened opened =
            m_path.isEmpty() ? QCopSpoolFile::Opened::Missing
                             : spool.openToTake(m_path, QCopSpoolFile::IfMissing::Create, kStartLockMs, QCopSpoolFile::Access::ReadWrite, &refusal);
        m_owed = opened == QCopSpoolFile::Opened::Locked || opened == QCopSpoolFile::Opened::Busy;
        if (opened == QCopSpoolFile::Opened::Busy) {
            warnOnce(&m_openWarning, "cannot lock " + m_path + " within " + QCopTuning::text(QCopTuning::kStartLockWait)
                                      + ": what waits there for " + m_channel + " is handed out later");
            m_again.start();
        } else if (opened == QCopSpoolFile::Opened::Refused) {
            warnOnce(&m_openWarning, refusal.text(m_path) + ": neither read nor written");
        } else if (opened == QCopSpoolFile::Opened::Missing && !m_path.isEmpty()) {
            warnOnce(&m_openWarning, refusal.text(m_path) + ": " + m_channel + " listens without one");
        }
        m_listener = new QCopChannel(m_channel, this);
        connect(m_listener, &QCopChannel::received, this,
                [this](const QByteArray &message, const QByteArray &data) { enqueue({message, data, nullptr, 0, 0}); });
        if (opened == QCopSpoolFile::Opened::Locked) {
            m_openWarning.clear();
            readLocked(spool);
        }
    }
    s_running.append(this);
    postDrain();
    return QCopChannel::isRegistered(m_channel);
}

void QCopSpoolReceiver::stop()
{
    s_running.removeOne(this);
    m_running = false;
    m_again.stop();
    m_notifier.reset();
    if (!m_listener)
        return;
    if (!m_path.isEmpty()) {
        QCopSpoolFile spool;
        QCopSpoolFile::Refusal refusal;
        if (spool.openToTake(m_path, QCopSpoolFile::IfMissing::Create, kStartLockMs, QCopSpoolFile::Access::ReadWrite, &refusal)
            == QCopSpoolFile::Opened::Busy)
            qCWarning(lcSpool, "cannot lock %s: %s goes without it, and a message sent to it meanwhile may be lost",
                      m_path.constData(), m_channel.constData());
        // Given up under the lock, waiting for the bus's answer: by then this process
        // has read whatever a sender sent on finding the channel registered.
        if (QCopWire::canRegister(m_channel))
            QCopBus::unlisten(QByteArray(), QCopWire::registrationName(m_channel));
    }
    // Handed out with the lock free, and with them the records that waited for a
    // round trip: the bus answered those before the release.
    m_listener->stopListening();
    moveHeld(~quint64(0));
    drain();
}

void QCopSpoolReceiver::takeAgainEverywhere()
{
    // Walked as it was: the receivers a listener starts or stops meanwhile change the list.
    const QList<QPointer<QCopSpoolReceiver>> running(s_running.cbegin(), s_running.cend());
    for (const QPointer<QCopSpoolReceiver> &receiver : running) {
        if (!receiver || receiver->m_path.isEmpty() || !s_running.contains(receiver.data()))
            continue;
        receiver->m_owed = true;
        receiver->take();
        receiver->postDrain();
    }
}

// The directory, not the file: a file may be removed and made anew. The negative
// errno when it cannot be watched.
int QCopSpoolReceiver::watch()
{
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return -errno;
    m_inotify.reset(fd);
    const qsizetype slash = m_path.lastIndexOf('/');
    if (::inotify_add_watch(m_inotify.get(), m_path.left(slash).constData(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
        return -errno;
    m_notifier = std::make_unique<QSocketNotifier>(m_inotify.get(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &QCopSpoolReceiver::onWatch);
    return 0;
}

void QCopSpoolReceiver::onWatch()
{
    const QByteArray name = m_path.mid(m_path.lastIndexOf('/') + 1);
    alignas(struct inotify_event) char buffer[4096];
    bool forTheFile = false;
    for (;;) {
        const ssize_t got = ::read(m_inotify.get(), buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            if (event->len > 0 && name == event->name)
                forTheFile = true;
            at += ssize_t(sizeof(struct inotify_event) + event->len);
        }
    }
    if (!forTheFile)
        return;
    // A sender that sent directly closes the file unchanged; so does this receiver.
    const Seen noted = m_seen;
    noteFile();
    const bool changed = !(m_seen == noted);
    m_seen = noted; // what counts is what the lock showed
    if (changed)
        take();
}

void QCopSpoolReceiver::take()
{
    QCopSpoolFile spool;
    QCopSpoolFile::Refusal refusal;
    switch (spool.openToTake(m_path, QCopSpoolFile::IfMissing::ReturnMissing, kLaterLockMs, QCopSpoolFile::Access::ReadWrite, &refusal)) {
    case QCopSpoolFile::Opened::Locked:
        m_openWarning.clear();
        readLocked(spool);
        break;
    case QCopSpoolFile::Opened::Busy:
        m_seen = Seen(); // looked at again when the lock is had
        m_again.start();
        break;
    case QCopSpoolFile::Opened::Refused:
        warnOnce(&m_openWarning, refusal.text(m_path) + ": neither read nor written");
        Q_FALLTHROUGH();
    case QCopSpoolFile::Opened::Missing:
        // Gone, and what was read from it with it: nothing there is owed any more,
        // and nothing is read from what may stand there until it changes.
        forgetRead();
        m_owed = false;
        noteFile();
        break;
    }
}

// What all the bookkeeping relies on: m_read lists, in order, the records the file
// held from its start as far as it was read, as they were while the lock was last
// held, and it changes only while the lock is held. A listener's code runs between
// two such moments, and meanwhile a nested loop may cut the file again, and others
// may empty or replace it; so each moment first checks that the file still begins
// with those records, by their size and digest, and reads it from its start when it
// does not. No offset outlives a listener's code: an entry names its record by id,
// and one whose id is gone (the file was emptied under it) is handed out from
// memory and never cut.
void QCopSpoolReceiver::readLocked(QCopSpoolFile &spool)
{
    if (spool.isStale()) {
        // For nobody any more: emptied, with a warning that counts it.
        spool.emptyStale();
        forgetRead();
        m_owed = false;
        noteFile();
        return;
    }
    auto batch = std::make_shared<QCopSpool::Batch>();
    std::vector<Spooled> found;
    size_t matched = 0;
    bool same = true;
    QString torn;
    const qint64 next = spool.read(
        m_channel, 0, m_readBytes + QCopTuning::kSpoolBatchBytes,
        [&](const QCopSpool::Record &record) {
            if (same && matched < m_read.size()) {
                if (matchesRead(record, matched)) {
                    ++matched;
                    return;
                }
                same = false;
            }
            batch->add(record);
            found.push_back({0, digestOf(record), record.end - record.offset});
        },
        &torn);
    if (!same || matched < m_read.size()) {
        qCDebug(lcSpool, "%s no longer begins with what was read from it: read from its start", m_path.constData());
        forgetRead();
        // Those taken for the ones read before are new too.
        if (matched > 0)
            return readLocked(spool);
    }
    noteFile();
    if (!torn.isEmpty()) {
        warnOnce(&m_readWarning, m_path + ": torn records skipped, the first: " + torn.toLocal8Bit());
        m_cutWanted = true;
    }
    const bool more = next < spool.size();
    if (more && m_running)
        m_again.start(0);
    queueFound(std::move(batch), std::move(found), more);
}

// Names the records found by id and queues them: those owed from before the
// registration at once, those appended since after a round trip.
void QCopSpoolReceiver::queueFound(std::shared_ptr<const QCopSpool::Batch> batch, std::vector<Spooled> found, bool more)
{
    std::vector<Entry> entries;
    entries.reserve(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        found[i].id = m_nextId++;
        m_readBytes += found[i].size;
        m_read.push_back(found[i]);
        entries.push_back({QByteArray(), QByteArray(), batch, int(i), found[i].id});
    }
    if (!entries.empty())
        qCDebug(lcSpool, "read %d records of %s", int(entries.size()), m_path.constData());
    if (m_owed) {
        // Owed from before the registration: ahead of all that came directly since.
        m_owed = more;
        queue(std::move(entries));
    } else if (!entries.empty()) {
        // Appended while it runs: after whatever the bus routed here before, for a
        // sender that sent, then spooled, keeps its order so.
        const quint64 serial = m_nextSerial++;
        m_held.push_back({serial, std::move(entries)});
        QCopBus::afterRouted([self = QPointer<QCopSpoolReceiver>(this), serial] {
            if (self)
                self->release(serial);
        });
    }
}

bool QCopSpoolReceiver::matchesRead(const QCopSpool::Record &record, size_t at) const
{
    return m_read[at].size == record.end - record.offset && m_read[at].digest == digestOf(record);
}

// The file is read from its start next time: nothing in it counts as read.
void QCopSpoolReceiver::forgetRead()
{
    m_read.clear();
    m_readBytes = 0;
}

void QCopSpoolReceiver::noteFile()
{
    struct stat st;
    if (::lstat(m_path.constData(), &st) != 0) {
        m_seen = Seen();
        return;
    }
    m_seen = {quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size), nanoseconds(st.st_mtim),
              nanoseconds(st.st_ctim)};
}

void QCopSpoolReceiver::queue(std::vector<Entry> entries)
{
    moveHeld(~quint64(0));
    m_queue.insert(m_queue.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    postDrain();
}

void QCopSpoolReceiver::moveHeld(quint64 serial)
{
    while (!m_held.empty() && m_held.front().serial <= serial) {
        std::vector<Entry> &entries = m_held.front().entries;
        m_queue.insert(m_queue.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
        m_held.pop_front();
    }
}

// In the bus's turn: what it routed here before the round trip has been handed out.
void QCopSpoolReceiver::release(quint64 serial)
{
    moveHeld(serial);
    drain();
}

void QCopSpoolReceiver::enqueue(Entry entry)
{
    m_queue.push_back(std::move(entry));
    drain();
}

void QCopSpoolReceiver::postDrain()
{
    if (m_drainPosted || (m_queue.empty() && !m_cutWanted))
        return;
    m_drainPosted = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_drainPosted = false;
            drain();
        },
        Qt::QueuedConnection);
}

// Safe to enter again from a listener's nested event loop: each entry leaves the
// queue before it is handed out, and its record counts as done only once its
// listener has returned.
void QCopSpoolReceiver::drain()
{
    const QPointer<QCopSpoolReceiver> self(this);
    int spooled = 0;
    while (!m_queue.empty()) {
        const Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
        if (entry.batch)
            Q_EMIT received(entry.batch->message(entry.index), entry.batch->data(entry.index));
        else
            Q_EMIT received(entry.message, entry.data);
        if (!self)
            return; // its listener took the receiver away
        if (entry.spooled == 0)
            continue;
        ++spooled;
        for (Spooled &record : m_read) {
            if (record.id == entry.spooled)
                record.done = true;
        }
    }
    if (spooled > 0)
        qCDebug(lcSpool, "handed out %d records of %s", spooled, m_path.constData());
    cutHandedOut();
}

void QCopSpoolReceiver::cutHandedOut()
{
    if (m_path.isEmpty() || (!m_cutWanted && (m_read.empty() || !m_read.front().done)))
        return;
    QCopSpoolFile spool;
    QCopSpoolFile::Refusal refusal;
    switch (spool.openToTake(m_path, QCopSpoolFile::IfMissing::ReturnMissing, kLaterLockMs, QCopSpoolFile::Access::ReadWrite, &refusal)) {
    case QCopSpoolFile::Opened::Locked:
        cutLocked(spool);
        break;
    case QCopSpoolFile::Opened::Busy:
        // Stopped: handed out again at the next start.
        if (m_running)
            m_again.start();
        break;
    case QCopSpoolFile::Opened::Refused:
        warnOnce(&m_openWarning, refusal.text(m_path) + ": neither read nor written");
        Q_FALLTHROUGH();
    case QCopSpoolFile::Opened::Missing:
        forgetRead();
        m_cutWanted = false;
        break;
    }
}

// Under the lock again: the records handed out go, from the front up to the first
// one still waiting or in its listener, with whatever torn bytes lie among them;
// everything from there on stays.
void QCopSpoolReceiver::cutLocked(QCopSpoolFile &spool)
{
    if (spool.isStale())
        return readLocked(spool); // which empties it
    size_t done = 0;
    while (done < m_read.size() && m_read[done].done)
        ++done;
    size_t matched = 0;
    bool same = true;
    bool unread = false;
    qint64 keepFrom = -1;
    QString torn;
    // Through what was read, and the first record after it.
    const qint64 end = spool.read(
        m_channel, 0, m_readBytes + 1,
        [&](const QCopSpool::Record &record) {
            if (!same)
                return;
            if (matched < m_read.size() && !matchesRead(record, matched)) {
                same = false;
                return;
            }
            if (keepFrom < 0 && matched == done)
                keepFrom = record.offset;
            unread = matched == m_read.size();
            ++matched;
        },
        &torn);
    if (!same || matched < m_read.size()) {
        forgetRead();
        return readLocked(spool);
    }
    const qint64 cut = keepFrom >= 0 ? keepFrom : end;
    m_cutWanted = false;
    if (cut > 0 && !spool.cutFront(cut)) {
        warnOnce(&m_readWarning, "cannot take what was handed out off " + m_path + ": " + std::strerror(errno)
                                  + "; it may be handed out again");
    } else if (cut > 0) {
        qCDebug(lcSpool, "cut %lld bytes, %d records handed out, off %s", qlonglong(cut), int(done), m_path.constData());
        for (size_t i = 0; i < done; ++i)
            m_readBytes -= m_read[i].size;
        m_read.erase(m_read.begin(), m_read.begin() + qsizetype(done));
    }
    // Appended since the last read: read now, or the watch, finding the file as
    // noted here, would think it read.
    if (unread)
        return readLocked(spool);
    noteFile();
}

// Once per file and state: again only when what there is to say changes.
void QCopSpoolReceiver::warnOnce(QByteArray *lastWarning, const QByteArray &what)
{
    if (*lastWarning == what)
        return;
    *lastWarning = what;
    qCWarning(lcSpool, "%s", what.constData());
}
