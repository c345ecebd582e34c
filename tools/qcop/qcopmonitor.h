// SPDX-License-Identifier: MIT
#ifndef QCOPMONITOR_H
#define QCOPMONITOR_H

#include <QByteArray>
#include <QList>

// qcop monitor and qcop channels; each returns qcop's exit status.
namespace QCopMonitor {

// Prints every QCop message on the bus, and every change of a channel's holder, as
// they happen, until the bus goes. Registers nothing: it watches from a connection
// that the bus has made a monitor (or, where it will not, through match rules on
// broadcast signals), so that what it watches behaves as without it. Patterns are
// shell globs on the channel; none stands for every channel.
int monitor(const QList<QByteArray> &patterns, bool json);

// The registered channels, each with every process in its name's queue, the one
// that holds the name first.
int channels(bool json);

} // namespace QCopMonitor

#endif
