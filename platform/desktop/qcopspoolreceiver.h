// SPDX-License-Identifier: MIT
#ifndef QCOPSPOOLRECEIVER_H
#define QCOPSPOOLRECEIVER_H

#include "ezxfiledescriptor.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

class QCopChannel;
class QCopSpoolFile;
namespace QCopSpool {
class Batch;
struct Record;
}
class QSocketNotifier;

// The listener on an application's named channel, with what its spool file holds:
// the records that waited for it, then those appended while it runs, handed out in
// order before any message that reached it directly after them.
//
// Everything is handed out from the event loop, never inside start(): an
// application that connects to received() right after gets it all. The file's
// exclusive lock is held only to read and to cut: records are handed out after it
// is let go, and taken off the file once their listener has returned, so that a
// listener that opens a dialog holds off no sender, and a crash in between hands a
// record out again at the next start rather than never. A watch on the file, set up
// before the channel is registered, picks up what senders append while it runs,
// however they came to spool it; such records wait for one round trip on the
// listening connection, so that what a sender sent before them, and the bus still
// held, comes first.
class QCopSpoolReceiver : public QObject
{
    Q_OBJECT
public:
    // spooled: whether the channel has a spool file to take (a pid channel has none:
    // its file may be an earlier process's).
    QCopSpoolReceiver(const QByteArray &channel, bool spooled, QObject *parent = nullptr);
    ~QCopSpoolReceiver() override;

    QByteArray channel() const { return m_channel; }

    // Watches, takes the lock (waiting for it, within a deadline), registers, reads
    // and lets the lock go; what was read is handed out from the event loop. False
    // when the channel could not be registered.
    bool start();
    // Under the lock, gives the registration up, so that whatever a sender sent on
    // finding it registered is here; then lets the lock go and hands out everything
    // that came. Records appended after that wait in the file.
    void stop();

    // Takes every running receiver's file again: for a bus connection made anew,
    // whose channels were registered again without any lock.
    static void takeAgainEverywhere();

Q_SIGNALS:
    void received(const QByteArray &message, const QByteArray &data);

private:
    // A record of the file as read from it, named by an id: offsets change with
    // every cut, and an entry in the queue outlives a cut made in a nested loop.
    struct Spooled
    {
        quint64 id;
        quint64 digest;
        qint64 size;
        bool done = false; // handed out, and its listener has returned
    };
    // A message to hand out: one that came directly, or a record of a batch.
    struct Entry
    {
        QByteArray message;
        QByteArray data;
        std::shared_ptr<const QCopSpool::Batch> batch;
        int index = 0;
        quint64 spooled = 0; // the record's id; 0 when it came directly
    };
    // Records read while running, waiting for their round trip.
    struct Held
    {
        quint64 serial;
        std::vector<Entry> entries;
    };
    // What lstat() showed while the lock was last held: a watch event that changes
    // none of it brings nothing new.
    struct Seen
    {
        quint64 device = 0, inode = 0;
        qint64 size = -1, modifiedNs = 0, changedNs = 0;
        bool operator==(const Seen &other) const;
    };

    int watch();
    void onWatch();
    void take();
    void readLocked(QCopSpoolFile &spool);
    void queueFound(std::shared_ptr<const QCopSpool::Batch> batch, std::vector<Spooled> found, bool more);
    void cutLocked(QCopSpoolFile &spool);
    bool matchesRead(const QCopSpool::Record &record, size_t at) const;
    void forgetRead();
    void noteFile();
    void queue(std::vector<Entry> entries);
    void moveHeld(quint64 serial);
    void release(quint64 serial);
    void enqueue(Entry entry);
    void postDrain();
    void drain();
    void cutHandedOut();
    void warnOnce(QByteArray *lastWarning, const QByteArray &what);

    QByteArray m_channel;
    QByteArray m_path;
    QCopChannel *m_listener = nullptr;
    EzxFileDescriptor m_inotify;
    std::unique_ptr<QSocketNotifier> m_notifier; // on m_inotify, and goes before it
    QTimer m_again; // a take or cut that could not have the lock, or more to read

    std::deque<Entry> m_queue;
    std::deque<Held> m_held;
    std::deque<Spooled> m_read; // see readLocked()
    qint64 m_readBytes = 0; // what m_read covers, from the file's start
    quint64 m_nextId = 1;
    quint64 m_nextSerial = 1;
    Seen m_seen;
    bool m_running = false;
    bool m_owed = false;      // what the file holds is owed from before a registration
    bool m_cutWanted = false; // bytes to cut that held no record (torn, stale)
    bool m_drainPosted = false;
    QByteArray m_openWarning; // the last warning about opening the file, until it opens
    QByteArray m_readWarning; // the last warning about its contents

    static QList<QCopSpoolReceiver *> s_running;
};

#endif
