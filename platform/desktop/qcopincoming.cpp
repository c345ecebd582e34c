// SPDX-License-Identifier: MIT
// The bounded queue of what the listening connection read and the loop has not yet
// handed out, and the round trips that tell what the bus has routed.
#include "qcopconnection.h"

#include "ezxerrnokeeper.h"
#include "ezxlogging.h"
#include "qcopwire.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace QCopBus {
namespace Internal {

using QCopTuning::kHardQueueBytes;
using QCopTuning::kHardQueueCount;
using QCopTuning::kSoftQueueBytes;
using QCopTuning::kSoftQueueCount;

namespace {

int onRouted(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto &c = *static_cast<Connection *>(userdata);
    uint64_t cookie = 0;
    sd_bus_message_get_reply_cookie(m, &cookie);
    const auto found = std::find_if(c.incoming.routed.begin(), c.incoming.routed.end(),
                                    [cookie](const Routed &routed) { return routed.cookie == cookie; });
    if (found != c.incoming.routed.end()) {
        enqueueCall(c, std::move(found->then));
        c.incoming.routed.erase(found);
    }
    return 1;
}

void enqueue(Connection &c, Incoming incoming)
{
    IncomingQueue &q = c.incoming;
    const qint64 size = incoming.channel.size() + incoming.message.size() + incoming.data.size();
    // One message is always kept, however large: the bound is on a backlog.
    if (!q.queue.empty() && (q.queuedBytes + size > kHardQueueBytes || q.queue.size() >= kHardQueueCount)) {
        ++q.droppedCount;
        q.droppedBytes += size;
        return;
    }
    q.queuedBytes += size;
    q.queue.push_back(std::move(incoming));
    postDelivery(c);
}

void reportDrops(Connection &c)
{
    if (c.incoming.droppedCount == 0)
        return;
    qCWarning(lcQCop, "dropped %lld incoming messages (%lld bytes) that arrived faster than they could be handed out",
              c.incoming.droppedCount, c.incoming.droppedBytes);
    c.incoming.droppedCount = 0;
    c.incoming.droppedBytes = 0;
}

} // namespace

bool overSoftBound(const Connection &c)
{
    return c.incoming.queuedBytes >= kSoftQueueBytes || c.incoming.queue.size() >= kSoftQueueCount;
}

void postDelivery(Connection &c)
{
    if (!c.incoming.deliveryPosted && c.loop && !c.incoming.queue.empty()) {
        c.incoming.deliveryPosted = true;
        QMetaObject::invokeMethod(c.loop, &LoopSide::deliver, Qt::QueuedConnection);
    }
}

// In its turn after what was read before it; it costs the queue nothing.
void enqueueCall(Connection &c, std::function<void()> then)
{
    Incoming call;
    call.then = std::move(then);
    c.incoming.queue.push_back(std::move(call));
    postDelivery(c);
}

// The connection ends: what it would have routed before the round trips is lost
// with it, and they are as good as back.
void releaseRouted(Connection &c)
{
    for (Routed &routed : c.incoming.routed)
        enqueueCall(c, std::move(routed.then));
    c.incoming.routed.clear();
}

// Every message the listening connection reads passes here first, with the mutex held.
int onIncoming(sd_bus_message *m, void *userdata, sd_bus_error *)
{
    auto &c = *static_cast<Connection *>(userdata);
    if (!sd_bus_message_is_signal(m, QCopWire::interface, QCopWire::member)
        || std::strcmp(sd_bus_message_get_path(m) ?: "", QCopWire::path) != 0
        || !sd_bus_message_has_signature(m, QCopWire::signature))
        return 0;
    const char *channel = nullptr;
    const char *message = nullptr;
    if (sd_bus_message_read(m, "ss", &channel, &message) < 0)
        return 1;
    std::optional<QByteArray> name = QCopWire::fromBusString(channel);
    // Unwatched channels come only through the rule for overlong ones: drop them
    // before their data is copied.
    if (!name || !c.incoming.watched.contains(*name))
        return 1;
    std::optional<QByteArray> signature = QCopWire::fromBusString(message);
    const void *bytes = nullptr;
    size_t size = 0;
    if (!signature || sd_bus_message_read_array(m, 'y', &bytes, &size) < 0)
        return 1;
    enqueue(c, {*name, *signature, QByteArray(bytes ? static_cast<const char *>(bytes) : "", qsizetype(size)), {}});
    return 1;
}

void LoopSide::readable()
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    while (c.listening && !overSoftBound(c)) {
        const int r = sd_bus_process(c.listening.get(), nullptr);
        if (r < 0) {
            markDisconnected(c, r);
            return;
        }
        if (r == 0)
            return;
    }
    // The rest waits at the bus until what was read has been handed out.
    if (c.listening) {
        c.incoming.readingPaused = true;
        setReading(false);
    }
}

} // namespace Internal

using namespace Internal;

void setDelivery(Deliver deliver)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    c.incoming.deliver = deliver;
}

void watch(const QByteArray &channel, bool on)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    int &count = c.incoming.watched[channel];
    count += on ? 1 : -1;
    if (count <= 0)
        c.incoming.watched.remove(channel);
}

void afterRouted(std::function<void()> then)
{
    Connection &c = connection();
    QMutexLocker lock(&c.mutex);
    if (c.listening) {
        // Never timed out: a stalled bus routes what it holds once it goes on, and
        // the connection's end releases it anyway.
        const Outgoing ping = busCall(c.listening.get(), kPeerInterface, "Ping");
        uint64_t cookie = 0;
        if (ping.error == 0
            && sd_bus_call_async(c.listening.get(), nullptr, ping.message.get(), &onRouted, &c, UINT64_MAX) >= 0
            && sd_bus_message_get_cookie(ping.message.get(), &cookie) >= 0) {
            c.incoming.routed.push_back({cookie, std::move(then)});
            uint64_t queued = 0;
            // A full socket leaves it behind; the loop watches for reading only.
            if (sd_bus_get_n_queued_write(c.listening.get(), &queued) >= 0 && queued > 0)
                writeOut(c, c.listening.get());
            return;
        }
    }
    enqueueCall(c, std::move(then));
}

void deliverPending()
{
    Connection &c = connection();
    for (;;) {
        Incoming next;
        Deliver deliver = nullptr;
        {
            QMutexLocker lock(&c.mutex);
            // Cleared before each hand-out, so that what a handler's nested loop
            // reads is handed out there.
            c.incoming.deliveryPosted = false;
            if (c.incoming.queue.empty()) {
                reportDrops(c);
                if (c.incoming.readingPaused && c.loop && c.listening) {
                    c.incoming.readingPaused = false;
                    c.loop->setReading(true);
                }
                return;
            }
            next = std::move(c.incoming.queue.front());
            c.incoming.queue.pop_front();
            c.incoming.queuedBytes -= next.channel.size() + next.message.size() + next.data.size();
            deliver = c.incoming.deliver;
        }
        if (next.then)
            next.then();
        else if (deliver)
            deliver(next.channel, next.message, next.data);
    }
}

void drain()
{
    Connection &c = connection();
    // Once the bus answers a ping on the listening connection, everything it routed
    // here before is read: a bound's worth at a time, handed out before the next.
    Pending pending;
    bool reading = false;
    {
        QMutexLocker lock(&c.mutex);
        reading = c.listening
                  && callAsync(c, c.listening.get(), busCall(c.listening.get(), kPeerInterface, "Ping"), pending) >= 0;
    }
    while (reading) {
        {
            QMutexLocker lock(&c.mutex);
            reading = c.listening && !pending.answered()
                      && driveUntil(c, c.listening.get(), [&] { return pending.answered() || overSoftBound(c); })
                      && !pending.answered();
        }
        deliverPending();
    }
    deliverPending();
}

} // namespace QCopBus
