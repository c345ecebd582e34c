// SPDX-License-Identifier: MIT
#include "qcopspoolreceiver.h"

#include "ezxlogging.h"
#include "qcopchannel.h"
#include "qcopspoolbatch.h"
#include "qcopspoolfile.h"
#include "qcopspoolrecord.h"

#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

QList<QCopSpoolReceiver *> QCopSpoolReceiver::s_running;

namespace {

// Senders hold a spool file's lock for one question and one write; longer at start
// means a stuck holder, and the records are taken later.
const int kStartLockMs = 2000;
// From the event loop: short, then again later.
const int kLaterLockMs = 50;
const int kAgainMs = 100;
// Read at one go at most, so that no file holds more of the receiver's memory.
const qint64 kBatchBytes = qint64(64) << 20;

} // namespace

QCopSpoolReceiver::QCopSpoolReceiver(const QByteArray &channel, bool spooled, QObject *parent)
    : QObject(parent), m_channel(channel), m_path(spooled ? QCopSpoolFile::pathFor(channel) : QByteArray())
{
    m_again.setSingleShot(true);
    m_again.setInterval(kAgainMs);
    connect(&m_again, &QTimer::timeout, this, [this] {
        take(kLaterLockMs);
        drain();
    });
}

QCopSpoolReceiver::~QCopSpoolReceiver()
{
    s_running.removeOne(this);
    delete m_notifier;
    if (m_inotify >= 0)
        ::close(m_inotify);
}

bool QCopSpoolReceiver::start()
{
    if (!m_path.isEmpty())
        watch();
    {
        // Held from before the registration until read: a sender either spooled
        // before, and the record is read here, or finds the channel taken.
        QCopSpoolFile spool;
        const bool locked = !m_path.isEmpty()
                            && spool.openToTake(m_path, true, kStartLockMs, QCopSpoolFile::Access::Read)
                                   == QCopSpoolFile::Opened::Locked;
        if (!m_path.isEmpty() && !locked) {
            qCWarning(lcSpool, "cannot lock %s within %d ms: what waits there for %s is taken later",
                      m_path.constData(), kStartLockMs, m_channel.constData());
            m_again.start();
        }
        m_listener = new QCopChannel(m_channel, this);
        connect(m_listener, &QCopChannel::received, this,
                [this](const QByteArray &message, const QByteArray &data) { enqueue({message, data, nullptr, 0, -1}); });
        if (locked)
            readLocked(spool);
    }
    s_running.append(this);
    drain();
    return QCopChannel::isRegistered(m_channel);
}

void QCopSpoolReceiver::stop()
{
    s_running.removeOne(this);
    m_again.stop();
    delete m_notifier;
    m_notifier = nullptr;
    {
        QCopSpoolFile spool;
        m_holdBack = true;
        if (!m_path.isEmpty()
            && spool.openToTake(m_path, true, kStartLockMs, QCopSpoolFile::Access::Read) != QCopSpoolFile::Opened::Locked)
            qCWarning(lcSpool, "cannot lock %s: %s goes without it, and a message sent to it meanwhile may be lost",
                      m_path.constData(), m_channel.constData());
        if (m_listener)
            m_listener->stopListening();
        m_holdBack = false;
    }
    drain();
}

void QCopSpoolReceiver::takeAgainEverywhere()
{
    for (QCopSpoolReceiver *receiver : std::as_const(s_running)) {
        if (!receiver->m_path.isEmpty()) {
            receiver->take(kLaterLockMs);
            receiver->drain();
        }
    }
}

// The directory, not the file: senders remove an empty file and make a new one.
void QCopSpoolReceiver::watch()
{
    m_inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const qsizetype slash = m_path.lastIndexOf('/');
    if (m_inotify < 0 || ::inotify_add_watch(m_inotify, m_path.left(slash).constData(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        const int error = errno;
        qCWarning(lcSpool, "cannot watch %s: %s; what is spooled for %s while it runs waits for its next start",
                  m_path.constData(), std::strerror(error), m_channel.constData());
        errno = error;
        return;
    }
    m_notifier = new QSocketNotifier(m_inotify, QSocketNotifier::Read);
    connect(m_notifier, &QSocketNotifier::activated, this, &QCopSpoolReceiver::onWatch);
}

void QCopSpoolReceiver::onWatch()
{
    const QByteArray name = m_path.mid(m_path.lastIndexOf('/') + 1);
    alignas(struct inotify_event) char buffer[4096];
    bool ours = false;
    for (;;) {
        const ssize_t got = ::read(m_inotify, buffer, sizeof buffer);
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(buffer + at);
            if (event->len > 0 && name == event->name)
                ours = true;
            at += ssize_t(sizeof(struct inotify_event) + event->len);
        }
    }
    if (ours) {
        take(kLaterLockMs);
        drain();
    }
}

void QCopSpoolReceiver::take(int lockTimeoutMs)
{
    QCopSpoolFile spool;
    switch (spool.openToTake(m_path, false, lockTimeoutMs, QCopSpoolFile::Access::Read)) {
    case QCopSpoolFile::Opened::Locked:
        readLocked(spool);
        break;
    case QCopSpoolFile::Opened::Busy:
        m_again.start();
        break;
    case QCopSpoolFile::Opened::Missing:
    case QCopSpoolFile::Opened::Refused:
        break;
    }
}

void QCopSpoolReceiver::readLocked(QCopSpoolFile &spool)
{
    // Emptied or replaced meanwhile (a stale file a sender emptied): read from the start.
    if (spool.size() < m_readTo) {
        m_readTo = 0;
        m_handedTo = 0;
        for (Entry &entry : m_queue) {
            if (entry.end >= 0)
                entry.end = 0;
        }
    }
    auto batch = std::make_shared<QCopSpool::Batch>();
    m_readTo = spool.read(m_channel, m_readTo, kBatchBytes, [&batch](const QCopSpool::Record &record) { batch->add(record); });
    // Spooled before anything that came directly and waits yet.
    auto at = m_queue.begin();
    while (at != m_queue.end() && at->end >= 0)
        ++at;
    std::vector<Entry> records;
    records.reserve(size_t(batch->size()));
    for (int i = 0; i < batch->size(); ++i)
        records.push_back({QByteArray(), QByteArray(), batch, i, batch->end(i)});
    m_queue.insert(at, std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
    m_spooledQueued += batch->size();
    if (m_readTo < spool.size())
        m_again.start(0);
}

void QCopSpoolReceiver::enqueue(Entry entry)
{
    m_queue.push_back(std::move(entry));
    drain();
}

// Safe to enter again from a listener's nested event loop: each entry leaves the
// queue before it is handed out.
void QCopSpoolReceiver::drain()
{
    while (!m_holdBack && !m_queue.empty()) {
        Entry entry = std::move(m_queue.front());
        m_queue.pop_front();
        if (entry.batch)
            emit received(entry.batch->message(entry.index), entry.batch->data(entry.index));
        else
            emit received(entry.message, entry.data);
        if (entry.end >= 0) {
            --m_spooledQueued;
            m_handedTo = qMax(m_handedTo, entry.end);
        }
    }
    if (!m_holdBack)
        removeHandedOut();
}

// Under the lock again: what was handed out goes, what was appended meanwhile stays.
void QCopSpoolReceiver::removeHandedOut()
{
    // With nothing spooled left to hand out, what was read and skipped (torn, stale) goes too.
    const qint64 cut = m_spooledQueued > 0 ? m_handedTo : m_readTo;
    if (m_path.isEmpty() || cut <= 0)
        return;
    QCopSpoolFile spool;
    const QCopSpoolFile::Opened opened = spool.openToTake(m_path, false, kLaterLockMs);
    if (opened == QCopSpoolFile::Opened::Busy) {
        m_again.start();
        return;
    }
    if (opened == QCopSpoolFile::Opened::Locked && !spool.cutFront(qMin(cut, spool.size()))) {
        const int error = errno;
        qCWarning(lcSpool, "cannot take what was handed out off %s: %s; it may be handed out again",
                  m_path.constData(), std::strerror(error));
        errno = error;
    }
    m_readTo = qMax<qint64>(0, m_readTo - cut);
    m_handedTo = qMax<qint64>(0, m_handedTo - cut);
    for (Entry &entry : m_queue) {
        if (entry.end >= 0)
            entry.end = qMax<qint64>(0, entry.end - cut);
    }
}
