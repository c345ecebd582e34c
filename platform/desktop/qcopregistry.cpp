// SPDX-License-Identifier: MIT
#include "qcopregistry.h"

#include "qcopbus.h"
#include "qcopwire.h"

#include <QSet>

struct QCopRegistryPrivate : QSharedData
{
    // Kept by channel, so that a question costs a lookup and no escaping.
    QSet<QByteArray> channels;
};

QCopRegistry::QCopRegistry() = default;
QCopRegistry::QCopRegistry(const QCopRegistry &other) = default;
QCopRegistry::QCopRegistry(QCopRegistry &&other) noexcept = default;
QCopRegistry &QCopRegistry::operator=(const QCopRegistry &other) = default;
QCopRegistry &QCopRegistry::operator=(QCopRegistry &&other) noexcept = default;
QCopRegistry::~QCopRegistry() = default;

bool QCopRegistry::isRegistered(const QByteArray &channel)
{
    if (!QCopWire::canRegister(channel))
        return false;
    return QCopBus::nameHasOwner(QCopWire::registrationName(channel)).value_or(false);
}

QCopRegistry QCopRegistry::snapshot()
{
    QCopRegistry registry;
    const std::optional<QList<QByteArray>> names = QCopBus::listNames();
    if (!names)
        return registry;
    registry.d = new QCopRegistryPrivate;
    for (const QByteArray &name : *names) {
        if (std::optional<QByteArray> channel = QCopWire::channelOf(name))
            registry.d->channels.insert(*channel);
    }
    return registry;
}

bool QCopRegistry::contains(const QByteArray &channel) const
{
    return d && d->channels.contains(channel);
}

qint64 QCopRegistry::holderPid(const QByteArray &channel)
{
    if (!QCopWire::canRegister(channel))
        return -1;
    const std::optional<quint32> pid = QCopBus::connectionPid(QCopWire::registrationName(channel));
    return pid ? qint64(*pid) : -1;
}
