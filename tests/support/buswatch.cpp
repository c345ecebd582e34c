// SPDX-License-Identifier: MIT
#include "buswatch.h"

#include "qcopchannel.h"
#include "qcopwire.h"

#include <QDBusConnection>
#include <QDateTime>
#include <QtTest>

namespace TestSupport {

namespace {

const char kWatchMarker[] = "Test/BusWatch/marker";

bool watchHook(bool connect, QObject *receiver)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString path = QString::fromLatin1(QCopWire::path);
    const QString interface = QString::fromLatin1(QCopWire::interface);
    const QString member = QString::fromLatin1(QCopWire::member);
    const char *slot = SLOT(onMessage(QDBusMessage));
    return connect ? bus.connect(QString(), path, interface, member, receiver, slot)
                   : bus.disconnect(QString(), path, interface, member, receiver, slot);
}

} // namespace

BusWatch::BusWatch()
{
    if (!watchHook(true, this))
        qWarning("BusWatch: cannot watch the bus");
    settle();
}

BusWatch::~BusWatch()
{
    watchHook(false, this);
}

QList<Seen> BusWatch::settle()
{
    const QByteArray marker = kWatchMarker + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    QCopChannel::send(marker, "marker()", QByteArray());
    if (!QTest::qWaitFor([&] { return !m_seen.isEmpty() && m_seen.constLast().channel == marker; }, 10000))
        qWarning("BusWatch: the marker did not come back");
    QList<Seen> seen;
    for (const Seen &one : std::as_const(m_seen)) {
        if (!one.channel.startsWith(kWatchMarker))
            seen.append(one);
    }
    m_seen.clear();
    return seen;
}

void BusWatch::onMessage(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() == 3)
        m_seen.append({args.at(0).toString().toLatin1(), args.at(1).toString().toLatin1(), args.at(2).toByteArray()});
}

} // namespace TestSupport
