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
class EZX_TOOLKIT_EXPORT ZMsg : public QDataStream
{
public:
    // What the last send() did with the message.
    enum Outcome {
        NotSent, // send() has not run yet
        Sent,    // handed to the bus (to this process's listeners for a local message)
        Spooled, // appended to the receiver's spool file
        Dropped, // lost, after a warning: too large for the bus, which refused it; the
                 // spool file held by another process for over 20 ms, not one to use
                 // (another user's), or full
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
