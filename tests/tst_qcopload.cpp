// SPDX-License-Identifier: MIT
// The transport under load and faults: floods that arrive while nobody reads, the
// memory one large message costs, and a bus that stops answering.
#include "qcopchannel.h"
#include "qcopregistry.h"
#include "qcopwire.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/time.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

QByteArray block(qsizetype size)
{
    // An int the signature names, then bytes it does not: printed as one hex block.
    QByteArray data(size, 'A');
    data[0] = data[1] = data[2] = 0;
    data[3] = 7;
    return data;
}

qint64 statusKb(qint64 pid, const char *field)
{
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// What the handler of callFromABlockedHandlerLosesNothing prints once its call to
// the bus is answered; asked is the channel it asks about or listens on.
using CallAnswer = QString (*)(const QByteArray &asked);

// The channel a row of oneMessageCostsAtMostThreeTimesItsSize sends to, once its
// program runs with that pid.
using ListenedChannel = QByteArray (*)(qint64 pid);

QByteArray bigMessageChannel(qint64)
{
    return "Test/big/" + QByteArray::number(::getpid());
}

QByteArray itsPidChannel(qint64 pid)
{
    return appChannel(pid);
}

} // namespace

Q_DECLARE_METATYPE(CallAnswer)
Q_DECLARE_METATYPE(ListenedChannel)

class TestQCopLoad : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // A program folder: the launcher, and a run.sh that says it started and then
    // waits for the test's word (a file named go) before it ends; a busybox that
    // records its commands in the same log.
    QString waitingProgram(const QString &name, RecordingBusybox *busybox)
    {
        const QString dir = m_dir.filePath(name);
        QDir().mkpath(dir);
        busybox->create(dir + QStringLiteral("/bin"), dir + QStringLiteral("/log"));
        QFile::link(QStringLiteral(VELMARON_BIN), dir + QStringLiteral("/launch"));
        writeFile(dir + QStringLiteral("/run.sh"),
                  busybox->recordCommand("started") + "\ni=0\n"
                  "while [ ! -e \"$(dirname \"$0\")/go\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                  + busybox->recordCommand("ended") + '\n');
        return dir;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void floodedListenerKeepsReceiving()
    {
        const QByteArray channel = "Test/flood/" + QByteArray::number(::getpid());
        Child listener(QStringLiteral(COUNT_LISTENER_BIN), {QString::fromLatin1(channel)});
        QCOMPARE(listener.lines(1), QStringList{"listening"});
        // Stopped, it reads nothing: the flood piles up for it, more than the 64 MB
        // after which a reader could give up for good.
        ::kill(pid_t(listener.pid()), SIGSTOP);
        const int count = 20;
        const qsizetype size = 5000000;
        for (int i = 0; i < count; ++i)
            QCopChannel::send(channel, "Flood(int)", block(size));
        ::kill(pid_t(listener.pid()), SIGCONT);
        QCopChannel::send(channel, "after()", QByteArray());
        QCopChannel::send(channel, "quickQuit()", QByteArray());

        QStringList expected{"listening"};
        for (int i = 0; i < count; ++i)
            expected << QStringLiteral("Flood(int) %1").arg(size);
        expected << "after() 0" << "quickQuit() 0";
        QCOMPARE(listener.lines(int(expected.size()), 60000), expected);
        QVERIFY(listener.finish());
        QCOMPARE(listener.process().exitCode(), 0);
    }

    void callFromABlockedHandlerLosesNothing_data()
    {
        QTest::addColumn<QByteArray>("call");
        QTest::addColumn<CallAnswer>("answer");
        QTest::newRow("a question") << QByteArray("blockThenAsk()")
                                    << CallAnswer([](const QByteArray &) { return QStringLiteral("registered 1"); });
        QTest::newRow("a registration") << QByteArray("blockThenListen()") << CallAnswer([](const QByteArray &asked) {
            return QStringLiteral("listening on ") + QString::fromLatin1(asked);
        });
    }
    void callFromABlockedHandlerLosesNothing()
    {
        // The handler holds the loop while all of this piles up, then calls the bus.
        QFETCH(QByteArray, call);
        QFETCH(CallAnswer, answer);
        static int serial = 0;
        const QByteArray tag = QByteArray::number(::getpid()) + '_' + QByteArray::number(++serial);
        const QByteArray channel = "Test/backlog/" + tag;
        const QByteArray asked = "Test/asked/" + tag;
        QCopChannel held(asked);
        Child listener(QStringLiteral(COUNT_LISTENER_BIN), {QString::fromLatin1(channel), QString::fromLatin1(asked)});
        QCOMPARE(listener.lines(1), QStringList{"listening"});
        QVERIFY(QCopChannel::send(channel, call));
        QCOMPARE(listener.lines(2).value(1), QString::fromLatin1(call + " 0"));
        const int small = 10000;
        const int large = 20;
        const qsizetype size = 5000000;
        for (qint32 i = 0; i < small; ++i)
            QVERIFY(QCopChannel::send(channel, "Small(int)", encode(i)));
        for (int i = 0; i < large; ++i)
            QVERIFY(QCopChannel::send(channel, "Flood(int)", block(size)));
        QVERIFY(QCopChannel::send(channel, "quickQuit()"));
        listener.process().write("go\n");

        QStringList expected{"listening", QString::fromLatin1(call + " 0"), answer(asked)};
        for (int i = 0; i < small; ++i)
            expected << QStringLiteral("Small(int) 4");
        for (int i = 0; i < large; ++i)
            expected << QStringLiteral("Flood(int) %1").arg(size);
        expected << "quickQuit() 0";
        QCOMPARE(listener.lines(int(expected.size()), 60000), expected);
        QVERIFY(listener.finish());
        QCOMPARE(listener.process().exitCode(), 0);
        QVERIFY(!listener.process().readAllStandardError().contains("dropped"));
    }

    void backlogReadThroughOneCall_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<qsizetype>("size");
        QTest::addColumn<qint64>("bytesPerSecond");
        QTest::addColumn<int>("handedOut");
        // What one call may read through and keep: 65,536 messages.
        QTest::newRow("more than the hard count of small messages") << 70000 << qsizetype(4) << qint64(0) << 65536;
        QTest::newRow("a call of over a second as traffic keeps coming")
            << 120 << qsizetype(25000) << qint64(1000000) << 120;
    }
    void backlogReadThroughOneCall()
    {
        // A handler holds the loop while the backlog piles up, then gives its channel
        // up: the release reads everything before its answer. Through a relay that
        // passes a megabyte a second, that takes some three seconds, all of it busy.
        QFETCH(int, count);
        QFETCH(qsizetype, size);
        QFETCH(qint64, bytesPerSecond);
        QFETCH(int, handedOut);
        BusRelay relay(qgetenv("DBUS_SESSION_BUS_ADDRESS"), {}, bytesPerSecond);
        QVERIFY(relay.isRelaying());
        const QByteArray channel = "Test/through/" + QByteArray::number(::getpid()) + '/' + QByteArray::number(count);
        Child listener(QStringLiteral(COUNT_LISTENER_BIN), {QString::fromLatin1(channel)}, relay.environment());
        QCOMPARE(listener.lines(1), QStringList{"listening"});
        QVERIFY(QCopChannel::send(channel, "blockThenStop()"));
        QCOMPARE(listener.lines(2).value(1), QStringLiteral("blockThenStop() 0"));
        // All of it routed before the release can be; a bit at a time, so that the bus
        // never keeps this process's own questions waiting for long.
        for (qint32 i = 0; i < count; ++i) {
            QVERIFY(QCopChannel::send(channel, "Backlog(int)", size == 4 ? encode(i) : block(size)));
            if (i % 1000 == 999)
                QCopChannel::flush();
        }
        QCopChannel::flush();
        QElapsedTimer clock;
        clock.start();
        listener.process().write("go\n");
        QVERIFY(listener.waitForLine(QStringLiteral("stopped"), 60000));
        qInfo("the release read through its backlog in %lld ms", clock.elapsed());
        QVERIFY2(bytesPerSecond == 0 || clock.elapsed() > 1000, "the call lasted over a second");

        const QStringList lines = listener.lines();
        QCOMPARE(lines.size(), 2 + handedOut + 1);
        QCOMPARE(lines.filter(QStringLiteral("Backlog(int) %1").arg(size)).size(), handedOut);
        const QByteArray err = listener.process().readAllStandardError();
        QVERIFY2(!err.contains("unanswered") && !err.contains("went away"), err.constData());
        if (handedOut < count)
            QVERIFY2(err.contains(QStringLiteral("dropped %1 incoming messages").arg(count - handedOut).toLatin1()),
                     err.constData());
        else
            QVERIFY2(!err.contains("dropped"), err.constData());
    }

    void registrationIsInPlaceOnceTheListenerExists()
    {
        // Another process's answer and a message sent to it right away: no round trip
        // of the listening connection was waited for, yet both are already true.
        for (int i = 0; i < 50; ++i) {
            const QByteArray channel = "Test/inplace/" + QByteArray::number(::getpid()) + '/' + QByteArray::number(i);
            QCopChannel listening(channel);
            QSignalSpy received(&listening, &QCopChannel::received);
            const Run asked = run(QStringLiteral(QCOP_BIN), {QStringLiteral("registered"), QString::fromLatin1(channel)});
            QCOMPARE(asked.exitCode, 0);
            QVERIFY(QCopChannel::send(channel, "now()"));
            QVERIFY(received.wait(10000));
        }
    }

    void messageOverTheBusLimitIsRefused_data()
    {
        QTest::addColumn<qsizetype>("channelBytes");
        QTest::addColumn<qsizetype>("dataBytes");
        QTest::addColumn<bool>("fits");
        QTest::newRow("data block of exactly 64 MiB") << qsizetype(0) << qsizetype(QCopWire::MaxArrayBytes) << true;
        QTest::newRow("data block of 64 MiB and a byte")
            << qsizetype(0) << qsizetype(QCopWire::MaxArrayBytes + 1) << false;
        QTest::newRow("data block of 68,000,000 bytes") << qsizetype(0) << qsizetype(68000000) << false;
        QTest::newRow("whole message over 128 MiB") << qsizetype(80000000) << qsizetype(60000000) << false;
    }
    void messageOverTheBusLimitIsRefused()
    {
        QFETCH(qsizetype, channelBytes);
        QFETCH(qsizetype, dataBytes);
        QFETCH(bool, fits);
        const QByteArray own = "Test/limit/" + QByteArray::number(::getpid());
        QCopChannel listening(own);
        QSignalSpy received(&listening, &QCopChannel::received);
        const QByteArray channel = channelBytes ? QByteArray(channelBytes, 'c') : own;
        if (!fits)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(" over the bus's limit of %1")
                                                                      .arg(dataBytes > QCopWire::MaxArrayBytes
                                                                               ? QCopWire::MaxArrayBytes
                                                                               : QCopWire::MaxMessageBytes)));
        QCOMPARE(QCopChannel::send(channel, "Big(int)", block(dataBytes)), fits);
        // Still connected, and registered, and heard.
        QVERIFY(QCopRegistry::isRegistered(appChannel(::getpid())));
        QVERIFY(QCopRegistry::isRegistered(own));
        QVERIFY(QCopChannel::send(own, "after()"));
        QVERIFY(QTest::qWaitFor([&] { return !received.isEmpty() && received.last().at(0).toByteArray() == "after()"; }, 30000));
        QCOMPARE(received.count(), fits ? 2 : 1);
        if (fits)
            QCOMPARE(received.first().at(1).toByteArray().size(), dataBytes);
    }

    void oneMessageCostsAtMostThreeTimesItsSize_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<ListenedChannel>("listened");
        QTest::newRow("qcop listen") << QStringLiteral(QCOP_BIN)
                                     << QStringList{QStringLiteral("listen"), QString::fromLatin1(bigMessageChannel(0))}
                                     << &bigMessageChannel;
        QTest::newRow("example application") << QStringLiteral(EXAMPLE_BIN) << QStringList() << &itsPidChannel;
    }
    void oneMessageCostsAtMostThreeTimesItsSize()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        QFETCH(ListenedChannel, listened);
        const QString out = m_dir.filePath(QStringLiteral("big.out"));
        QProcess child;
        child.setStandardOutputFile(out);
        child.setProcessEnvironment(forMeasuredMemory());
        child.start(program, args);
        QVERIFY(child.waitForStarted());
        const QByteArray channel = listened(child.processId());
        QVERIFY(waitRegistered(channel));

        const qsizetype size = 40 * 1000 * 1000;
        const qint64 beforeKb = statusKb(child.processId(), "VmRSS:");
        QVERIFY(beforeKb > 0);
        QCopChannel::send(channel, "Big(int)", block(size));
        // The line spells the block in hex: done once twice its size is out. A few seconds'
        // work, several times that under the sanitizers.
        const int spelledWithinMs = kSanitized ? 120000 : 30000;
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(out).size() > 2 * size; }, spelledWithinMs));
        QVERIFY(QTest::qWaitFor([&] { return readFile(out).endsWith('\n'); }, spelledWithinMs));
        const qint64 peakKb = statusKb(child.processId(), "VmHWM:");
        child.kill();
        child.waitForFinished();
        qInfo("%s: %lld KB before, %lld KB at its peak, for a message of %lld KB", qPrintable(program), beforeKb,
              peakKb, qlonglong(size / 1000));
        QVERIFY2((peakKb - beforeKb) * 1000 <= 3 * size, "more than three times the message");
    }

    void launcherMissesNothingWhileItsScriptRuns_data()
    {
        QTest::addColumn<int>("flood");
        QTest::newRow("a quit alone") << 0;
        QTest::newRow("behind 14 messages of 5 MB") << 14;
    }
    void launcherMissesNothingWhileItsScriptRuns()
    {
        QFETCH(int, flood);
        RecordingBusybox busybox;
        const QString dir = waitingProgram(QStringLiteral("waiting%1").arg(flood), &busybox);
        Child launcher(dir + QStringLiteral("/launch"), {}, busybox.environment());
        QVERIFY(busybox.waitForLines(1));
        // Its script runs and nothing of its loop does: all of this waits for it.
        const QByteArray channel = appChannel(launcher.pid());
        QVERIFY(QCopChannel::isRegistered(channel));
        for (int i = 0; i < flood; ++i)
            QCopChannel::send(channel, "Flood(int)", block(5000000));
        QCopChannel::send(channel, "quickQuit()", QByteArray());
        QVERIFY(writeFile(dir + QStringLiteral("/go"), ""));
        QVERIFY(launcher.finish(30000));
        QCOMPARE(launcher.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.process().exitCode(), 0);
        QCOMPARE(busybox.logLines(), (QStringList{"started", "ended", "busybox killall davoduv"}));
    }

    void signalsDuringACallLeaveTheBusAlone()
    {
        // A handler that interrupts system calls, as QProcess's for SIGCHLD does.
        const QByteArray channel = "Test/interrupted/" + QByteArray::number(::getpid());
        auto held = listener({channel});
        struct sigaction interrupting = {};
        interrupting.sa_handler = [](int) {};
        struct sigaction saved = {};
        QCOMPARE(::sigaction(SIGALRM, &interrupting, &saved), 0);
        const itimerval often = {{0, 200}, {0, 200}};
        const itimerval off = {};
        QCOMPARE(::setitimer(ITIMER_REAL, &often, nullptr), 0);
        int wrong = 0;
        for (int i = 0; i < 2000; ++i)
            wrong += !QCopChannel::isRegistered(channel);
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &saved, nullptr);
        QCOMPARE(wrong, 0);
    }

    // What the next test relies on for a failure in the middle to end as one.
    void aStoppedBusIsStillTornDown()
    {
        PrivateBus bus;
        QVERIFY(bus.start(false));
        const pid_t daemon = bus.pid();
        QCOMPARE(::kill(daemon, SIGSTOP), 0);
        bus.stop();
        QCOMPARE(::kill(daemon, 0), -1);
        QCOMPARE(errno, ESRCH);
    }

    void hungBusCountsAsAbsent()
    {
        PrivateBus hungBus;
        QVERIFY(hungBus.start(false));
        const QProcessEnvironment env = hungBus.environment();
        RecordingBusybox busybox;
        const QString dir = waitingProgram(QStringLiteral("hung"), &busybox);
        QVERIFY(writeFile(dir + QStringLiteral("/go"), ""));
        ::kill(hungBus.pid(), SIGSTOP);

        QElapsedTimer clock;
        clock.start();
        ChildOptions options;
        options.environment = busybox.environment(env);
        options.loopProbe = true;
        Child launcher(dir + QStringLiteral("/launch"), {}, options);
        QVERIFY(busybox.waitForLines(3));
        qInfo("start-up done in %lld ms on a stopped bus", clock.elapsed());
        QVERIFY2(clock.elapsed() < 5000, "start-up goes on without the bus within a few seconds");
        QCOMPARE(busybox.logLines(), (QStringList{"started", "ended", "busybox killall davoduv"}));
        QVERIFY(launcher.process().readAllStandardError().contains("leaves calls unanswered"));
        QVERIFY2(launcher.loopRoundTrip(), "it runs its loop, and answers there");

        // Awake again, the bus works for others, and the launcher connects again and
        // takes its channel up by itself.
        ::kill(hungBus.pid(), SIGCONT);
        const QStringList asked{QStringLiteral("registered"), QString::fromLatin1(appChannel(launcher.pid()))};
        QVERIFY(QTest::qWaitFor([&] { return run(QStringLiteral(QCOP_BIN), asked, env).exitCode == 0; }, 10000));
        QCOMPARE(launcher.process().state(), QProcess::Running);
        const QByteArray channel = "Test/after/" + QByteArray::number(::getpid());
        Child listener(QStringLiteral(COUNT_LISTENER_BIN), {QString::fromLatin1(channel)}, env);
        QCOMPARE(listener.lines(1), QStringList{"listening"});
        QCOMPARE(run(QStringLiteral(QCOP_BIN), {QStringLiteral("send"), QString::fromLatin1(channel), QStringLiteral("quickQuit()")}, env)
                     .exitCode,
                 0);
        QCOMPARE(listener.lines(2), (QStringList{"listening", "quickQuit() 0"}));
    }
};

EZX_TEST_MAIN(TestQCopLoad)
#include "tst_qcopload.moc"
