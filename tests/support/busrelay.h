// SPDX-License-Identifier: MIT
#ifndef BUSRELAY_H
#define BUSRELAY_H

#include "child.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace TestSupport {

// tests/helpers/bus-relay between the children given its environment and a bus: it
// hangs up on the method calls named MEMBER@N (the Nth call of MEMBER), and with a
// rate passes no more bytes a second to each client. Its log tells every method call
// its clients made.
class BusRelay
{
public:
    // busAddress: a unix:path= address.
    explicit BusRelay(const QByteArray &busAddress, const QStringList &hangUps = {}, qint64 bytesPerSecond = 0);
    ~BusRelay();

    bool isRelaying() const { return m_relaying; }
    // env with DBUS_SESSION_BUS_ADDRESS pointing at the relay.
    QProcessEnvironment environment(QProcessEnvironment env = QProcessEnvironment::systemEnvironment()) const;
    // What it logged, waiting up to timeoutMs for at least count lines:
    // "CONNECTION MEMBER [ARG]", "CONNECTION hung up at MEMBER", "CONNECTION no bus".
    QStringList log(int count = 0, int timeoutMs = 10000);

private:
    QTemporaryDir m_dir;
    std::unique_ptr<Child> m_relay;
    bool m_relaying = false;
};

} // namespace TestSupport

#endif
