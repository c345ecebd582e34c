// SPDX-License-Identifier: MIT
#ifndef QCOPSPOOLRECEIVER_H
#define QCOPSPOOLRECEIVER_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QTimer>

#include <deque>
#include <memory>

class QCopChannel;
class QCopSpoolFile;
namespace QCopSpool {
class Batch;
}
class QSocketNotifier;

// The listener on an application's named channel, with what its spool file holds:
// the records that waited for it, then those appended while it runs, handed out in
// order before any message that reached it directly after them.
//
// The file's lock is held only to read and to cut: records are handed out after it
// is let go, and taken off the file once handed out, so that a listener that opens
// a dialog holds off no sender, and a crash in between hands a record out again at
// the next start rather than never. A watch on the file, set up before the channel
// is registered, picks up what senders append while it runs, however they came to
// spool it.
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
    // and lets the lock go, then hands out what was read. False when the channel
    // could not be registered.
    bool start();
    // Under the lock, gives the registration up, so that whatever a sender sent on
    // finding it registered is here; then hands out everything that came.
    void stop();

    // Takes every running receiver's file again: for a bus connection made anew,
    // whose channels were registered again without any lock.
    static void takeAgainEverywhere();

signals:
    void received(const QByteArray &message, const QByteArray &data);

private:
    // A message that came directly, or a record of a batch read from the file.
    struct Entry
    {
        QByteArray message;
        QByteArray data;
        std::shared_ptr<const QCopSpool::Batch> batch;
        int index = 0;
        qint64 end = -1; // where a spooled record ends in the file; -1 when it came directly
    };

    void watch();
    void onWatch();
    void take(int lockTimeoutMs);
    void readLocked(QCopSpoolFile &spool);
    void enqueue(Entry entry);
    void drain();
    void removeHandedOut();

    QByteArray m_channel;
    QByteArray m_path;
    QCopChannel *m_listener = nullptr;
    int m_inotify = -1;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_again; // a take or cut that could not have the lock, or more to read

    std::deque<Entry> m_queue;
    int m_spooledQueued = 0;
    qint64 m_readTo = 0;   // what of the file is queued or handed out
    qint64 m_handedTo = 0; // what of the file is handed out, to be cut
    bool m_holdBack = false; // the lock is held: nothing is handed out

    static QList<QCopSpoolReceiver *> s_running;
};

#endif
