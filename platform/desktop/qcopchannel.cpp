// SPDX-License-Identifier: MIT
#include "qcopchannel.h"

#include "ezxlogging.h"
#include "qcopbus.h"
#include "qcopregistry.h"
#include "qcopwire.h"

#include <QHash>
#include <QList>
#include <QPointer>
#include <QVarLengthArray>

namespace {

// What this process holds on the bus for a channel it listens on: the match rule
// for the channel's messages and, unless its name is too long, a place in the
// queue of that name.
class ChannelHook
{
public:
    explicit ChannelHook(const QByteArray &channel);
    ~ChannelHook();
    ChannelHook(const ChannelHook &) = delete;
    ChannelHook &operator=(const ChannelHook &) = delete;

    bool holdsName() const { return !m_name.isEmpty(); }
    // Gives the name up; messages go on arriving until the hook goes.
    void releaseName();

private:
    QByteArray m_channel;
    QByteArray m_rule;  // empty when the shared rule for all channels brings its messages
    QByteArray m_name;  // empty unless held
    bool m_shared = false;
};

struct Registry
{
    Registry();

    QHash<QByteArray, QList<QCopChannel *>> listeners;
    QHash<QByteArray, ChannelHook *> hooks;
    // Listeners whose channel is too long for a rule of its own share the rule for all.
    int sharedRuleUsers = 0;
};
Q_GLOBAL_STATIC(Registry, registry)

void deliverLocally(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    const auto found = registry->listeners.constFind(channel);
    if (found == registry->listeners.cend())
        return;
    // Alone, it is touched no more once it has the message, whatever it does then.
    if (found->size() == 1)
        return found->constFirst()->receive(message, data);
    // A listener may delete itself or others while handling a message.
    QVarLengthArray<QPointer<QCopChannel>, 4> targets(found->cbegin(), found->cend());
    for (const QPointer<QCopChannel> &listener : targets) {
        if (listener)
            listener->receive(message, data);
    }
}

Registry::Registry()
{
    QCopBus::setDelivery(&deliverLocally);
}

ChannelHook::ChannelHook(const QByteArray &channel) : m_channel(channel)
{
    const std::optional<QByteArray> rule = QCopWire::matchRule(channel);
    if (!rule) {
        qCWarning(lcQCop, "a channel holding a NUL byte cannot be listened on over the bus; only local messages reach it");
        return;
    }
    QByteArray name;
    if (QCopWire::canRegister(channel))
        name = QCopWire::registrationName(channel);
    else
        qCWarning(lcQCop, "channel name too long to register: %s; it receives, but counts as unregistered",
                  channel.constData());
    // Watched before the rule is in place, so that nothing it brings is dropped.
    QCopBus::watch(channel, true);
    QCopBus::Listening listening;
    const bool ruleFits = rule->size() <= QCopWire::maxMatchRuleLength;
    if (ruleFits) {
        m_rule = *rule;
        listening = QCopBus::listen(m_rule, name);
        if (!listening.matched && QCopBus::isPresent())
            qCWarning(lcQCop, "the bus refused the match rule for %s (%s); taking every message instead",
                      channel.constData(), listening.error.constData());
    }
    if (!listening.matched && QCopBus::isPresent()) {
        // The rule for all channels, which the transport narrows down to the watched
        // ones as it reads.
        m_rule.clear();
        m_shared = true;
        const QByteArray shared = registry->sharedRuleUsers++ == 0 ? QCopWire::matchRuleForAll() : QByteArray();
        const QCopBus::Listening more = QCopBus::listen(shared, listening.named ? QByteArray() : name);
        listening.named = listening.named || more.named;
        listening.error = more.error;
    }
    // Without a bus the name is taken up when it is back.
    if (listening.named || listening.later)
        m_name = name;
    else if (!name.isEmpty() && QCopBus::isPresent())
        qCWarning(lcQCop, "cannot register %s: %s", channel.constData(), listening.error.constData());
    qCDebug(lcQCop, "listening on %s%s", channel.constData(), m_name.isEmpty() ? " (unregistered)" : "");
}

ChannelHook::~ChannelHook()
{
    releaseName();
    QCopBus::unlisten(m_rule, QByteArray());
    if (m_shared && --registry->sharedRuleUsers == 0)
        QCopBus::unlisten(QCopWire::matchRuleForAll(), QByteArray());
    QCopBus::watch(m_channel, false);
}

void ChannelHook::releaseName()
{
    if (m_name.isEmpty())
        return;
    QCopBus::unlisten(QByteArray(), m_name);
    m_name.clear();
    qCDebug(lcQCop, "released %s", m_channel.constData());
}

// Takes the listener off its channel; the process stops listening with the last one.
void removeListener(QCopChannel *listener)
{
    const QByteArray channel = listener->channel();
    QList<QCopChannel *> &listeners = registry->listeners[channel];
    listeners.removeOne(listener);
    if (listeners.isEmpty()) {
        registry->listeners.remove(channel);
        delete registry->hooks.take(channel);
    }
}

} // namespace

struct QCopChannelPrivate
{
    const QByteArray channel;
    bool listening = true;
};

QCopChannel::QCopChannel(const QByteArray &channel, QObject *parent)
    : QObject(parent), d(new QCopChannelPrivate{channel})
{
    QList<QCopChannel *> &listeners = registry->listeners[d->channel];
    listeners.append(this);
    if (listeners.size() == 1)
        registry->hooks.insert(d->channel, new ChannelHook(d->channel));
}

QCopChannel::~QCopChannel()
{
    if (d->listening && registry.exists())
        removeListener(this);
}

QByteArray QCopChannel::channel() const
{
    return d->channel;
}

void QCopChannel::stopListening()
{
    if (!d->listening)
        return;
    const bool last = registry->listeners.value(d->channel).size() == 1;
    ChannelHook *hook = registry->hooks.value(d->channel);
    // Once the bus has answered the release, everything it routed here before is read.
    if (last && hook)
        hook->releaseName();
    QCopBus::deliverPending();
    d->listening = false;
    removeListener(this);
}

bool QCopChannel::isRegistered(const QByteArray &channel)
{
    if (const ChannelHook *hook = registry->hooks.value(channel); hook && hook->holdsName())
        return QCopBus::isPresent();
    return QCopRegistry::isRegistered(channel);
}

bool QCopChannel::send(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    return QCopBus::emitMessage(channel, message, data);
}

void QCopChannel::sendLocally(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    deliverLocally(channel, message, data);
}

void QCopChannel::flush()
{
    QCopBus::flush();
}

QString QCopChannel::registrationName(const QByteArray &channel)
{
    return QString::fromLatin1(QCopWire::registrationName(channel));
}

void QCopChannel::receive(const QByteArray &message, const QByteArray &data)
{
    Q_EMIT received(message, data);
}
