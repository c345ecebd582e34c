// SPDX-License-Identifier: MIT
#ifndef BUSWATCH_H
#define BUSWATCH_H

#include <QByteArray>
#include <QDBusMessage>
#include <QList>
#include <QObject>

namespace TestSupport {

struct Seen
{
    QByteArray channel;
    QByteArray message;
    QByteArray data;
};

// Sees every QCop message on the bus without registering any channel: a peer of its
// own, on Qt's D-Bus module, whatever carries QCop in the code under test.
class BusWatch : public QObject
{
    Q_OBJECT
public:
    BusWatch();
    ~BusWatch() override;
    // Everything seen up to a marker that this call sends now: what went out
    // before it has surely arrived by then.
    QList<Seen> settle();

private Q_SLOTS:
    void onMessage(const QDBusMessage &message);

private:
    QList<Seen> m_seen;
};

} // namespace TestSupport

#endif
