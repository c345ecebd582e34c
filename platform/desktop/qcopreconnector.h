// SPDX-License-Identifier: MIT
#ifndef QCOPRECONNECTOR_H
#define QCOPRECONNECTOR_H

#include "qcopbus.h"
#include "qcopsdbus.h"

#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>

class QSocketNotifier;

// Connects to the session bus again in the background, from the event loop of its
// thread: never blocking it, and trying ever less often, from kFirstRetryInterval
// down to once every kLongestRetryInterval. An attempt that has no welcome from the
// bus within kWelcomeDeadline counts as failed (qcoptuning.h).
class QCopReconnector : public QObject
{
    Q_OBJECT
public:
    // ready takes over a connection the bus has welcomed.
    using Ready = std::function<void(QCopSdBus::Bus bus)>;
    explicit QCopReconnector(Ready ready, QObject *parent = nullptr);
    ~QCopReconnector() override;

    // Begins trying, unless it already does.
    void start();
    bool isTrying() const { return m_waiting.isActive() || m_bus; }
    // Why the last attempt failed.
    QCopBus::BusHealth lastFailure() const { return m_failure; }

private:
    void attempt();
    void pump();
    void fail(QCopBus::BusFault fault, const QByteArray &reason);
    void close();

    Ready m_ready;
    QTimer m_waiting;
    QTimer m_deadline;
    std::chrono::milliseconds m_interval{};
    QCopSdBus::Bus m_bus;
    std::unique_ptr<QSocketNotifier> m_read;
    std::unique_ptr<QSocketNotifier> m_write;
    QCopBus::BusHealth m_failure;
};

#endif
