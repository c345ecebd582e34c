// SPDX-License-Identifier: MIT
// ZMsg: one QCop message, sent at once, or queued in the application's spool file while it is not running.
// Use: ZMsg msg("EZX/Application/notes", "note(QString)"); msg << text; msg.send(); msg.outcome();
#ifndef ZMSG_H
#define ZMSG_H

#include "ezx_toolkit_export.h"

#include <QByteArray>
#include <QDataStream>

class QBuffer;
class QCopSpoolFile;
struct ZMsgData;

// One outgoing QCop message, filled like a data stream and sent with send().
//
// A message to an application channel ("EZX/Application/...") whose receiver is not
// running is appended to the receiver's spool file, /tmp/qcop-msg-<name>, for it to
// receive when it starts; a spool file untouched for more than a minute is stale and
// emptied first. Every other message goes out over QCop at once.
//
// Sent promises that the bus took the message, and that a receiver registered when
// it was sent gets it unless the receiver is killed or the bus dies before it read
// it: send() holds the spool file's lock until the bus has routed the message, so the
// receiver cannot stop in between. Spooled promises that the record is on disk: it
// survives the receiver's crash, the sender's crash after the write and a restart of
// the bus, and reaches the application that takes up the name, in this sender's
// order, before anything sent to it directly once it listens. A pid channel
// ("EZX/Application/<digits>") replays nothing: a message spooled for one is never
// received, and reason() says so.
class EZX_TOOLKIT_EXPORT ZMsg : public QDataStream
{
public:
    // What the last send() did with the message.
    enum Outcome {
        NotSent, // send() has not run yet
        Sent,    // handed to the bus (to this process's listeners for a local message)
        Spooled, // appended to the receiver's spool file
        Dropped, // lost, after a warning; reason() tells why
    };

    // An empty message to the channel, with the signature message ("note(QString)");
    // local: handed to this process's own listeners (QCopChannel::sendLocally())
    // where it would go to the bus.
    ZMsg(const QByteArray &channel, const QByteArray &message, bool local = false);
    virtual ~ZMsg();

    ZMsg(const ZMsg &) = delete;
    ZMsg &operator=(const ZMsg &) = delete;

    // Sends what was written into it, or appends it to the receiver's spool file
    // while nobody listens; outcome() tells which, or that it was dropped.
    void send();
    // What the last send() did with the message; NotSent before the first.
    Outcome outcome() const;
    // Why the last send() came out as it did, where outcome() does not say it all; the
    // end of the warning logged then. For Dropped: the data block too large for the
    // bus ("its 67108865 bytes of data are more than the bus carries (67108864)"), the
    // spool file's lock held by another process for over 20 ms, a file at the spool
    // path that is not one to use (its path, why, its owner and mode), no spool file
    // to be had while nobody listens, a file that could not be written (the system's
    // error), or the bus that did not take it. For Spooled to a pid channel: that
    // nothing replays it. Empty otherwise.
    QString reason() const;

    // The channel it goes to.
    QByteArray channel() const;
    // Its signature, as given.
    QByteArray message() const;
    // The bytes written into the message so far.
    QByteArray data() const;

private:
    Outcome post() const;
    Outcome spool(QCopSpoolFile &file, const QByteArray &record, const QByteArray &path) const;
    Outcome deliverUnspooled(const QByteArray &data, const char *why) const;
    Outcome deliver(const QByteArray &data) const;

    QBuffer *m_buffer;
    ZMsgData *d;
};

#endif
