// SPDX-License-Identifier: MIT
#ifndef QCOPTUNING_H
#define QCOPTUNING_H

#include <QByteArray>
#include <QtGlobal>

#include <chrono>
#include <cstddef>
#include <ratio>

// Every figure the desktop transport is tuned by, each with the reason for it. The
// prose elsewhere (headers, README, messages) names these rather than repeating them.
namespace QCopTuning {

using namespace std::chrono_literals;

// --- when the bus counts as absent ---------------------------------------------

// How long the bus may leave a call without any sign of life before it counts as
// absent. Any message it sends meanwhile counts as one: a bus busy passing a flood on
// to this process is not a hung bus. Long enough for a loaded daemon's round trip,
// short enough that the launcher's start-up without a bus stays brief.
inline constexpr std::chrono::microseconds kSilence = 1s;

// --- connecting again ----------------------------------------------------------

// The first wait after the bus went: a daemon restarted at once is found again
// after about this long, without a burst of attempts while it starts.
inline constexpr std::chrono::milliseconds kFirstRetryInterval = 250ms;
// Each failed attempt waits this much longer than the one before...
using RetryGrowth = std::ratio<3, 2>;
// ...up to this: a bus that stays away costs an idle process little, and one that
// returns after a long outage is found again within it.
inline constexpr std::chrono::milliseconds kLongestRetryInterval = 2s;
// An attempt whose connection the bus has not welcomed by then counts as failed: as
// much patience as kSilence gives a call, so that a bus taken back is as lively as
// one that was kept.
inline constexpr std::chrono::milliseconds kWelcomeDeadline = 1s;

// --- what was read and not yet handed out --------------------------------------

// The event loop stops reading at the soft bound until the queue has drained, so
// that the rest waits at the bus; only a call that must read its way through a
// backlog to its answer can pass it, and it drops what passes the hard bound, except
// a message that comes alone.
inline constexpr qint64 kSoftQueueBytes = qint64(1) << 20;
inline constexpr std::size_t kSoftQueueCount = 1024;
inline constexpr qint64 kHardQueueBytes = qint64(64) << 20;
inline constexpr std::size_t kHardQueueCount = 65536;

// --- a spool file's lock, for its receiver -------------------------------------

// Senders hold a spool file's lock for one question and one write or send; longer at
// a start or a stop means a stuck holder, and the records are taken later.
inline constexpr std::chrono::milliseconds kStartLockWait = 2s;
// From the event loop, which must not stall: short, then again later.
inline constexpr std::chrono::milliseconds kLaterLockWait = 50ms;
inline constexpr std::chrono::milliseconds kLockRetryInterval = 100ms;
// Read at one go at most, so that no file holds more of the receiver's memory.
inline constexpr qint64 kSpoolBatchBytes = qint64(64) << 20;

// A figure for a message: "250 ms", "2 s".
inline QByteArray text(std::chrono::milliseconds duration)
{
    if (duration.count() % 1000 == 0)
        return QByteArray::number(qlonglong(duration.count() / 1000)) + " s";
    return QByteArray::number(qlonglong(duration.count())) + " ms";
}

} // namespace QCopTuning

#endif
