// SPDX-License-Identifier: MIT
#include "busrelay.h"

namespace TestSupport {

BusRelay::BusRelay(const QByteArray &busAddress, const QStringList &hangUps, qint64 bytesPerSecond)
{
    const QByteArray prefix = "unix:path=";
    if (!m_dir.isValid() || !busAddress.startsWith(prefix))
        return;
    QStringList args{m_dir.filePath(QStringLiteral("relay")), QString::fromLocal8Bit(busAddress.mid(prefix.size()))};
    if (bytesPerSecond > 0)
        args << QStringLiteral("--rate") << QString::number(bytesPerSecond);
    args += hangUps;
    m_relay = std::make_unique<Child>(QStringLiteral(BUS_RELAY_BIN), args);
    m_relaying = m_relay->lines(1).value(0) == QLatin1String("relaying");
}

BusRelay::~BusRelay() = default;

QProcessEnvironment BusRelay::environment(QProcessEnvironment env) const
{
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=") + m_dir.filePath(QStringLiteral("relay")));
    return env;
}

QStringList BusRelay::log(int count, int timeoutMs)
{
    return m_relaying ? m_relay->lines(count + 1, timeoutMs).mid(1) : QStringList();
}

} // namespace TestSupport
