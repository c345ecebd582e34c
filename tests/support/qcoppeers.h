#ifndef QCOPPEERS_H
#define QCOPPEERS_H

#include "child.h"

#include <QByteArray>
#include <QList>

#include <memory>

namespace TestSupport {

// The channel every application of the framework listens on.
QByteArray appChannel(qint64 pid);

// Waits, handling events, until the channel's registration is as wanted.
bool waitRegistered(const QByteArray &channel, bool registered = true, int timeoutMs = 10000);

// "qcop listen CHANNEL..." in its own process, returned once it listens on all of them.
std::unique_ptr<Child> listener(const QList<QByteArray> &channels);

} // namespace TestSupport

#endif
