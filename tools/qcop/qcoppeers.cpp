// SPDX-License-Identifier: MIT
#include "qcoppeers.h"

#include "qcoptoolbus.h"
#include "qcoptypes.h"

namespace {

// Enough for every peer of a session; a monitor left running for days starts over.
constexpr qsizetype kMaxKnown = 4096;

void write(const QCopQuote::Sink &out, const QByteArray &text)
{
    out(text.constData(), text.size());
}

} // namespace

QCopPeers::Peer QCopPeers::of(const QByteArray &name)
{
    if (const auto known = m_known.constFind(name); known != m_known.cend())
        return *known;
    Peer peer{name, m_bus.pidOf(name), QByteArray()};
    if (peer.pid)
        peer.command = commandOf(*peer.pid);
    if (m_known.size() >= kMaxKnown)
        m_known.clear();
    // One the bus could not tell about is asked about again.
    if (peer.pid)
        m_known.insert(name, peer);
    return peer;
}

void QCopPeers::writeText(const QCopQuote::Sink &out, const Peer &peer)
{
    QCopQuote::writeToken(out, peer.name.isEmpty() ? QByteArray("?") : peer.name);
    write(out, ' ' + (peer.pid ? QByteArray::number(*peer.pid) : QByteArray("?")) + ' ');
    QCopQuote::writeToken(out, peer.command.isEmpty() ? QByteArray("?") : peer.command);
}

void QCopPeers::writeJson(const QCopQuote::Sink &out, const Peer &peer)
{
    write(out, "{\"name\":");
    QCopTypes::writeJsonLatin1(out, peer.name);
    write(out, ",\"pid\":" + (peer.pid ? QByteArray::number(*peer.pid) : QByteArray("null")) + ",\"command\":");
    if (peer.command.isEmpty()) {
        write(out, "null");
    } else {
        const QString utf8 = QString::fromUtf8(peer.command);
        QCopTypes::writeJsonString(out, utf8.toUtf8() == peer.command ? utf8 : QString::fromLatin1(peer.command));
    }
    write(out, "}");
}
