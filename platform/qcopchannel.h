#ifndef QCOPCHANNEL_H
#define QCOPCHANNEL_H

#include <QByteArray>
#include <QObject>
#include <QString>

// A listener on one QCop channel, and the static operations of the QCop service.
// Channels and message signatures are 8-bit (Latin-1) text; the data block holds
// the arguments in QDataStream's big-endian encoding.
//
// The service travels over the D-Bus session bus: a process listening on a channel
// stands in the queue of the channel's bus name, and every message is one broadcast
// signal. Without a reachable bus the service is absent: nothing is registered,
// send() drops the message, and only sendLocally() still reaches local listeners.
class QCopChannel : public QObject
{
    Q_OBJECT
public:
    explicit QCopChannel(const QByteArray &channel, QObject *parent = nullptr);
    ~QCopChannel() override;

    QByteArray channel() const { return m_channel; }

    static bool isRegistered(const QByteArray &channel);
    static void send(const QByteArray &channel, const QByteArray &message,
                     const QByteArray &data = QByteArray());
    static void sendLocally(const QByteArray &channel, const QByteArray &message,
                            const QByteArray &data = QByteArray());

    // Blocks until everything this process has sent has reached the bus.
    // Runs by itself when the application object is destroyed.
    static void flush();

    // The bus name that stands for the channel's registration.
    static QString registrationName(const QByteArray &channel);
    static QByteArray busName(const QByteArray &channel);

    // Called for each message that arrives on the channel; emits received().
    virtual void receive(const QByteArray &message, const QByteArray &data);

signals:
    void received(const QByteArray &message, const QByteArray &data);

private:
    QByteArray m_channel;
};

#endif
