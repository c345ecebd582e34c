// SPDX-License-Identifier: MIT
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

// Sends a marker message on channel, where child prints one line per message (qcop
// listen, ezx-example), and waits until it prints it: the lines it printed before,
// earlier markers left out. What was sent there before, by this process or by one that
// has finished, is among them by then. When the marker does not come, the last line
// says so.
QStringList printedBeforeMarker(Child &child, const QByteArray &channel, int timeoutMs = 10000);

} // namespace TestSupport

#endif
