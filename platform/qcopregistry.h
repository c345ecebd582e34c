// SPDX-License-Identifier: MIT
// QCopRegistry: which QCop channels have a listener, as the bus answers now or as one snapshot holds it.
// Use: QCopRegistry::isRegistered("EZX/Application/kvm"); or snapshot() once, then contains() for many.
#ifndef QCOPREGISTRY_H
#define QCOPREGISTRY_H

#include "ezx_platform_export.h"

#include <QByteArray>
#include <QSharedDataPointer>

struct QCopRegistryPrivate;

// Which QCop channels have a listener somewhere, as the bus tells it: what the
// launcher asks when it looks for running applications, so every platform
// provides all four.
//
// Each answer is the bus's at the moment of asking, one round trip each, so it is
// never older than anything this process has heard. Where one question is asked for
// many channels at once (a scan of every process), a snapshot pays that round trip
// once and then answers from memory, as of the moment it was taken.
class EZX_PLATFORM_EXPORT QCopRegistry
{
public:
    // Knows of no channel; snapshot() makes one that does.
    QCopRegistry();
    // A copy answers as the original does: they share one snapshot.
    QCopRegistry(const QCopRegistry &other);
    // Takes the other's snapshot; the other then knows of no channel.
    QCopRegistry(QCopRegistry &&other) noexcept;
    // Answers as other does from now on: they share one snapshot.
    QCopRegistry &operator=(const QCopRegistry &other);
    // Takes the other's snapshot; the other then knows of no channel.
    QCopRegistry &operator=(QCopRegistry &&other) noexcept;
    ~QCopRegistry();

    // True exactly when at least one process listens on the channel; false without a
    // bus, and for a channel too long to be registered.
    static bool isRegistered(const QByteArray &channel);

    // The registered channels at this moment, one round trip; none without a bus.
    static QCopRegistry snapshot();
    // Whether the channel was registered when the snapshot was taken; no question
    // to the bus.
    bool contains(const QByteArray &channel) const;

    // The process that holds the channel (the first of the listeners in its name's
    // queue), or -1 when none does or the bus will not tell. Any process may listen
    // on any channel: this tells the application from one that took its channel.
    static qint64 holderPid(const QByteArray &channel);

private:
    // All a snapshot holds, shared between its copies: a platform's own.
    QSharedDataPointer<QCopRegistryPrivate> d;
};

#endif
