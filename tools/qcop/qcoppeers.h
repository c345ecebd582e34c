// SPDX-License-Identifier: MIT
#ifndef QCOPPEERS_H
#define QCOPPEERS_H

#include "qcopquote.h"

#include <QByteArray>
#include <QHash>

#include <optional>

class QCopToolBus;

// The processes behind bus connections, as qcop names them: unique name, pid and
// command, looked up once per connection (unique names are never reused).
class QCopPeers
{
public:
    struct Peer
    {
        QByteArray name;
        std::optional<quint32> pid; // none once the connection has gone
        QByteArray command;
    };

    explicit QCopPeers(QCopToolBus &bus) : m_bus(bus) {}
    Peer of(const QByteArray &name);

    // NAME PID COMMAND, with ? for what is not known.
    static void writeText(const QCopQuote::Sink &out, const Peer &peer);
    // {"name":...,"pid":...,"command":...}, null for what is not known.
    static void writeJson(const QCopQuote::Sink &out, const Peer &peer);

private:
    QCopToolBus &m_bus;
    QHash<QByteArray, Peer> m_known;
};

#endif
