#ifndef ZMSG_H
#define ZMSG_H

#include <QByteArray>
#include <QDataStream>

class QBuffer;
struct ZMsgData;

// One outgoing QCop message, filled like a data stream and sent with send().
//
// A message to an application channel ("EZX/Application/...") whose receiver is not
// running is appended to the receiver's spool file, /tmp/qcop-msg-<name>, for it to
// replay when it starts; a spool file untouched for more than a minute is stale and
// emptied first. Every other message goes out over QCop at once.
class ZMsg : public QDataStream
{
public:
    ZMsg(const QByteArray &channel, const QByteArray &message, bool local = false);
    virtual ~ZMsg();

    ZMsg(const ZMsg &) = delete;
    ZMsg &operator=(const ZMsg &) = delete;

    void send();

    QByteArray channel() const;
    QByteArray message() const;
    // The bytes written into the message so far.
    QByteArray data() const;

    // The spool file of an application channel; empty for any other channel,
    // and for one whose name could not be a file of its own in /tmp.
    static QByteArray spoolFileName(const QByteArray &channel);
    // One spool record: channel and message as NUL-terminated strings, then the data.
    static QByteArray spoolRecord(const QByteArray &channel, const QByteArray &message,
                                  const QByteArray &data);

private:
    enum class Spooled { Appended, Dropped, Deliver };
    Spooled spool(const QByteArray &fileName, const QByteArray &data) const;
    void deliver(const QByteArray &data) const;

    QBuffer *m_buffer;
    ZMsgData *d;
};

#endif
