// SPDX-License-Identifier: MIT
#include "qcopreconnector.h"

#include "qcoptuning.h"

#include <QSocketNotifier>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <utility>

QCopReconnector::QCopReconnector(Ready ready, QObject *parent) : QObject(parent), m_ready(std::move(ready))
{
    m_waiting.setSingleShot(true);
    m_deadline.setSingleShot(true);
    connect(&m_waiting, &QTimer::timeout, this, &QCopReconnector::attempt);
    connect(&m_deadline, &QTimer::timeout, this,
            [this] { fail(QCopBus::BusFault::NoAnswer, "no welcome within " + QCopTuning::text(QCopTuning::kWelcomeDeadline)); });
}

QCopReconnector::~QCopReconnector()
{
    close();
}

void QCopReconnector::start()
{
    if (isTrying())
        return;
    m_interval = QCopTuning::kFirstRetryInterval;
    m_waiting.start(m_interval);
}

void QCopReconnector::attempt()
{
    // Connecting does not wait: the socket is non-blocking, and the welcome is read
    // as it comes.
    if (const int r = QCopSdBus::openUserBus(m_bus); r < 0)
        return fail(QCopBus::BusFault::NoBus, std::strerror(-r));
    const int fd = sd_bus_get_fd(m_bus.get());
    if (fd < 0)
        return fail(QCopBus::BusFault::NoBus, std::strerror(-fd));
    m_read = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    m_write = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    connect(m_read.get(), &QSocketNotifier::activated, this, &QCopReconnector::pump);
    connect(m_write.get(), &QSocketNotifier::activated, this, &QCopReconnector::pump);
    m_deadline.start(QCopTuning::kWelcomeDeadline);
    pump();
}

void QCopReconnector::pump()
{
    int r;
    while ((r = sd_bus_process(m_bus.get(), nullptr)) > 0) {
    }
    if (r < 0)
        return fail(QCopBus::BusFault::Refused, std::strerror(-r));
    if (sd_bus_is_ready(m_bus.get()) > 0) {
        QCopSdBus::Bus bus = std::move(m_bus);
        close();
        m_interval = {};
        m_failure = {};
        m_ready(std::move(bus));
        return;
    }
    const int events = sd_bus_get_events(m_bus.get());
    m_write->setEnabled(events > 0 && (events & POLLOUT));
}

void QCopReconnector::fail(QCopBus::BusFault fault, const QByteArray &reason)
{
    close();
    m_failure = {fault, reason};
    using Growth = QCopTuning::RetryGrowth;
    m_interval = std::min(m_interval * Growth::num / Growth::den, QCopTuning::kLongestRetryInterval);
    m_waiting.start(std::max(m_interval, QCopTuning::kFirstRetryInterval));
}

void QCopReconnector::close()
{
    // The notifiers are off before the socket they watch is closed, and go once
    // their own slot, which may be running this, has returned.
    for (std::unique_ptr<QSocketNotifier> *notifier : {&m_read, &m_write}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            notifier->release()->deleteLater();
        }
    }
    m_deadline.stop();
    m_bus.reset();
}
