// SPDX-License-Identifier: MIT
#include "qcoppeers.h"

#include "appchannel.h"
#include "qcopchannel.h"

#include <QDeadlineTimer>
#include <QRegularExpression>
#include <QtTest>

namespace TestSupport {

QByteArray appChannel(qint64 pid)
{
    return AppChannel::ofPid(pid);
}

bool waitRegistered(const QByteArray &channel, bool registered, int timeoutMs)
{
    return QTest::qWaitFor([&] { return QCopChannel::isRegistered(channel) == registered; }, timeoutMs);
}

std::unique_ptr<Child> listener(const QList<QByteArray> &channels)
{
    QStringList args{QStringLiteral("listen")};
    for (const QByteArray &channel : channels)
        args.append(QString::fromLatin1(channel));
    auto child = std::make_unique<Child>(QStringLiteral(QCOP_BIN), args);
    QByteArray err;
    QDeadlineTimer deadline(10000);
    while (!err.contains("qcop: listening") && !deadline.hasExpired()
           && child->process().state() == QProcess::Running) {
        child->process().waitForReadyRead(100);
        err += child->process().readAllStandardError();
    }
    if (!err.contains("qcop: listening"))
        qWarning("listener did not start: %s", err.constData());
    return child;
}

QStringList printedBeforeMarker(Child &child, const QByteArray &channel, int timeoutMs)
{
    static int serial = 0;
    const QByteArray marker = "testMarker" + QByteArray::number(++serial) + "()";
    const QString markerLine = QString::fromLatin1(channel + ' ' + marker);
    static const QRegularExpression anyMarker(QStringLiteral(" testMarker[0-9]+\\(\\)$"));
    QCopChannel::send(channel, marker);
    const bool arrived = child.waitForLine(markerLine, timeoutMs);
    QStringList before;
    for (const QString &line : child.lines()) {
        if (line == markerLine)
            break;
        if (!anyMarker.match(line).hasMatch())
            before << line;
    }
    if (!arrived)
        before << QStringLiteral("(no marker within %1 ms)").arg(timeoutMs);
    return before;
}

} // namespace TestSupport
