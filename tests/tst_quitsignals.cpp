// SPDX-License-Identifier: MIT
// SIGTERM, SIGINT and SIGHUP end an application of the framework as quickQuit()
// does: its loop ends with 0, what had reached it is handed out, and what it sent
// reaches the bus; a program's own handling of a signal stays its own.
#include "qcopchannel.h"
#include "testsupport.h"

#include <QSignalSpy>
#include <csignal>
#include <unistd.h>

using namespace TestSupport;

class TestQuitSignals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void signalEndsTheLoopAfterWhatArrived_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGHUP") << int(SIGHUP);
    }
    void signalEndsTheLoopAfterWhatArrived()
    {
        QFETCH(int, signal);
        Child app(QStringLiteral(EXAMPLE_BIN));
        QCOMPARE(app.lines(1).size(), 1);
        const QByteArray channel = appChannel(app.pid());
        QVERIFY(printedBeforeMarker(app, channel).size() == 1);
        // Stopped, it reads nothing: the messages wait at its door, routed by the bus,
        // and the signal finds them there when it wakes up.
        QCOMPARE(::kill(pid_t(app.pid()), SIGSTOP), 0);
        const int count = 200;
        for (qint32 i = 0; i < count; ++i)
            QVERIFY(QCopChannel::send(channel, "n(int)", encode(i)));
        QCopChannel::flush();
        QCOMPARE(::kill(pid_t(app.pid()), signal), 0);
        QCOMPARE(::kill(pid_t(app.pid()), SIGCONT), 0);
        QVERIFY(app.finish());
        QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process().exitCode(), 0);
        const QStringList printed = app.lines();
        QStringList received;
        for (const QString &line : printed) {
            if (line.contains(QLatin1String(" n(int) ")))
                received << line;
        }
        QCOMPARE(received.size(), count);
        QCOMPARE(received.last(), QString::fromLatin1(channel) + QStringLiteral(" n(int) int:%1").arg(count - 1));
        QVERIFY(waitRegistered(channel, false, 2000));
    }

    void signalHandsOutAFloodLargerThanWhatMayWait()
    {
        // More than may wait read at once: handed out a part at a time, none dropped.
        const QByteArray channel = "Test/signalflood/" + QByteArray::number(::getpid());
        Child app(QStringLiteral(SIGNAL_APP_BIN), {QStringLiteral("listen"), QString::fromLatin1(channel)});
        QVERIFY(app.waitForLine(QStringLiteral("ready")));
        QCOMPARE(::kill(pid_t(app.pid()), SIGSTOP), 0);
        const int count = 20;
        const QByteArray data(5000000, 'x');
        for (int i = 0; i < count; ++i)
            QVERIFY(QCopChannel::send(channel, "Flood()", data));
        QCopChannel::flush();
        QCOMPARE(::kill(pid_t(app.pid()), SIGTERM), 0);
        QCOMPARE(::kill(pid_t(app.pid()), SIGCONT), 0);
        QVERIFY(app.finish(30000));
        QCOMPARE(app.process().exitCode(), 0);
        QStringList expected{"ready"};
        for (int i = 0; i < count; ++i)
            expected << QStringLiteral("Flood() 5000000");
        expected << "exit 0";
        QCOMPARE(app.lines(), expected);
        QVERIFY(!app.process().readAllStandardError().contains("dropped"));
    }

    void ownHandlersStayTheProgramsOwn()
    {
        Child app(QStringLiteral(SIGNAL_APP_BIN), {QStringLiteral("keep")});
        QVERIFY(app.waitForLine(QStringLiteral("ready")));
        QCOMPARE(::kill(pid_t(app.pid()), SIGTERM), 0);
        QVERIFY(app.waitForLine(QStringLiteral("own handler")));
        QCOMPARE(::kill(pid_t(app.pid()), SIGHUP), 0);
        // Still in its loop, after both: a quickQuit() over the bus ends it.
        QVERIFY(QCopChannel::send(appChannel(app.pid()), "quickQuit()"));
        QVERIFY(app.finish());
        QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.lines(), (QStringList{"ready", "own handler", "exit 0"}));
    }

    void signalsAreTheProgramsAgainOnceTheApplicationIsGone()
    {
        Child app(QStringLiteral(SIGNAL_APP_BIN), {QStringLiteral("after")});
        QVERIFY(app.finish());
        QCOMPARE(app.lines(), (QStringList{"SIGTERM default", "SIGINT default", "SIGHUP default"}));
        QCOMPARE(app.process().exitStatus(), QProcess::CrashExit);
    }

    void signalDuringAStreamLosesNothingSent()
    {
        const QByteArray channel = "Test/stream/" + QByteArray::number(::getpid());
        QCopChannel receiver(channel);
        QList<qint32> got;
        connect(&receiver, &QCopChannel::received, this, [&got](const QByteArray &message, const QByteArray &data) {
            if (message != "n(int)")
                return;
            QDataStream in(data);
            qint32 n = -1;
            in >> n;
            got << n;
        });
        Child sender(QStringLiteral(SIGNAL_APP_BIN), {QStringLiteral("stream"), QString::fromLatin1(channel)});
        QVERIFY(QTest::qWaitFor([&got] { return got.size() >= 500; }, 10000));
        QCOMPARE(::kill(pid_t(sender.pid()), SIGTERM), 0);
        QVERIFY(sender.finish());
        QCOMPARE(sender.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(sender.process().exitCode(), 0);
        const QStringList said = sender.lines();
        QCOMPARE(said.size(), 3);
        bool ok = false;
        const int sent = said.at(2).mid(5).toInt(&ok);
        QVERIFY2(ok && said.at(2).startsWith(QLatin1String("sent ")), qPrintable(said.join('|')));
        // The sender flushed before it ended: a marker sent now comes after all of it.
        QSignalSpy marker(&receiver, &QCopChannel::received);
        QVERIFY(QCopChannel::send(channel, "marker()"));
        QVERIFY(QTest::qWaitFor([&] { return !marker.isEmpty() && marker.last().at(0).toByteArray() == "marker()"; }, 10000));
        QCOMPARE(got.size(), sent);
        for (qint32 i = 0; i < got.size(); ++i)
            QCOMPARE(got.at(i), i);
        qInfo("%d messages sent before the signal, all received", sent);
    }
};

EZX_TEST_MAIN(TestQuitSignals)
#include "tst_quitsignals.moc"
