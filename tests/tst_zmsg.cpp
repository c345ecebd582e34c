// SPDX-License-Identifier: MIT
#include "appchannel.h"
#include "ZMsg.h"
#include "qcopchannel.h"
#include "qcopspoolfile.h"
#include "qcopspoolrecord.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

bool setAge(const QByteArray &path, time_t now, int seconds)
{
    const struct timespec times[2] = {{now - seconds, 0}, {now - seconds, 0}};
    return ::utimensat(AT_FDCWD, path.constData(), times, 0) == 0;
}

// What a row of reasonSaysWhatTheOutcomeDoesNot sends, to which channel (the test's
// own unless the row picks another), and who listens.
struct Sending
{
    QByteArray channel;
    QByteArray data;
    std::unique_ptr<QCopChannel> receiver;
};
// Prepares it; spool is the test's own channel's file.
using PrepareSending = void (*)(Sending *sending, const QByteArray &spool);

void toARegisteredChannel(Sending *sending, const QByteArray &)
{
    sending->receiver = std::make_unique<QCopChannel>(sending->channel);
}

void toAnAbsentReceiver(Sending *, const QByteArray &)
{
}

// A pid no process of this test has.
void toAPidChannel(Sending *sending, const QByteArray &)
{
    sending->channel = AppChannel::ofPid(900000 + ::getpid() % 90000);
}

void moreThanTheBusCarries(Sending *sending, const QByteArray &)
{
    sending->data = QByteArray(int(QCopSpool::maxDataBytes) + 1 - 4, 'x');
}

void toAFileTheGroupMayWrite(Sending *, const QByteArray &spool)
{
    QVERIFY(writeFile(QString::fromLatin1(spool), "kept"));
    QCOMPARE(::chmod(spool.constData(), 0620), 0);
}

} // namespace

Q_DECLARE_METATYPE(PrepareSending)

class TestZMsg : public QObject
{
    Q_OBJECT

    QByteArray m_channel;
    QByteArray m_spool;
    BusWatch *m_watch = nullptr;

    bool spoolExists() const { return QFileInfo::exists(QString::fromLatin1(m_spool)); }
    QByteArray spoolBytes() const { return readFile(QString::fromLatin1(m_spool)); }

private Q_SLOTS:
    void init()
    {
        static int serial = 0;
        m_channel = AppChannel::ofName("test" + QByteArray::number(::getpid())) + '-' + QByteArray::number(++serial);
        m_spool = QCopSpoolFile::pathFor(m_channel);
        QFile::remove(QString::fromLatin1(m_spool));
        m_watch = new BusWatch;
    }
    void cleanup()
    {
        delete m_watch;
        QFileInfo info(QString::fromLatin1(m_spool));
        if (info.isDir() && !info.isSymLink())
            QDir().rmdir(info.filePath());
        else
            QFile::remove(info.filePath());
    }

    void spoolFileName_data()
    {
        QTest::addColumn<QByteArray>("channel");
        QTest::addColumn<QByteArray>("file");
        QTest::newRow("kvm") << QByteArray("EZX/Application/kvm") << QByteArray("/tmp/qcop-msg-kvm");
        QTest::newRow("pid") << QByteArray("EZX/Application/812") << QByteArray("/tmp/qcop-msg-812");
        QTest::newRow("prefix alone") << QByteArray("EZX/Application/") << QByteArray("/tmp/qcop-msg-");
        QTest::newRow("no final slash") << QByteArray("EZX/Application") << QByteArray();
        QTest::newRow("lower case") << QByteArray("ezx/application/kvm") << QByteArray();
        QTest::newRow("system") << QByteArray("EZX/System") << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
        QTest::newRow("slash in name") << QByteArray("EZX/Application/../etc/x") << QByteArray();
    }
    void spoolFileName()
    {
        QFETCH(QByteArray, channel);
        QFETCH(QByteArray, file);
        QCOMPARE(QCopSpoolFile::pathFor(channel), file);
    }

    void unregisteredChannelIsSpooledNotSent()
    {
        sendIdle(m_channel, -5000);
        QCOMPARE(spoolBytes(), spoolRecord(m_channel, "ReturnToIdle(int)", encode(qint32(-5000))));
        QVERIFY(m_watch->settle().isEmpty());
    }

    void messageWithoutArgumentsHasEmptyData()
    {
        ZMsg message(m_channel, "raise()", false);
        message.send();
        QCOMPARE(spoolBytes().right(4), QByteArray::fromHex("00000000"));
        QCOMPARE(spoolBytes(), spoolRecord(m_channel, "raise()", QByteArray()));
    }

    void recordsKeepTheirOrderAndRepeatedSendsRepeat()
    {
        sendIdle(m_channel, 1);
        ZMsg twice(m_channel, "ReturnToIdle(int)", false);
        twice << qint32(2);
        twice.send();
        twice.send();
        const QByteArray two = spoolRecord(m_channel, "ReturnToIdle(int)", encode(qint32(2)));
        QCOMPARE(spoolBytes(), spoolRecord(m_channel, "ReturnToIdle(int)", encode(qint32(1))) + two + two);
    }

    void argumentsWrittenAfterSendAccumulate()
    {
        ZMsg message(m_channel, "pair(int,int)", false);
        message << qint32(1);
        message.send();
        message << qint32(2);
        message.send();
        QCOMPARE(message.data(), encode(qint32(1), qint32(2)));
        QCOMPARE(spoolBytes(), spoolRecord(m_channel, "pair(int,int)", encode(qint32(1)))
                                   + spoolRecord(m_channel, "pair(int,int)", encode(qint32(1), qint32(2))));
    }

    void registeredSendLeavesWhatWaitsForTheReceiver_data()
    {
        QTest::addColumn<int>("age");
        QTest::addColumn<bool>("keeps");
        QTest::newRow("a record that waits") << 0 << true;
        QTest::newRow("a stale record") << 61 << false;
    }
    void registeredSendLeavesWhatWaitsForTheReceiver()
    {
        QFETCH(int, age);
        QFETCH(bool, keeps);
        sendIdle(m_channel, 1);
        const QByteArray waiting = spoolBytes();
        QVERIFY(setAge(m_spool, ::time(nullptr), age));
        QCopChannel receiver(m_channel);
        QSignalSpy spy(&receiver, &QCopChannel::received);
        QCOMPARE(sendIdle(m_channel, -5000), ZMsg::Sent);
        // A running receiver takes it from there; a stale one is nobody's.
        QCOMPARE(spoolBytes(), keeps ? waiting : QByteArray());
        const QList<Seen> seen = m_watch->settle();
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.at(0).channel, m_channel);
        QCOMPARE(seen.at(0).data, encode(qint32(-5000)));
        // The watch has its own connection: ours may read the message a little later.
        QTRY_COMPARE(spy.size(), 1);
    }

    void aMessageTooLargeForTheBusIsRefusedUpFront()
    {
        sendIdle(m_channel, 1);
        const QByteArray before = spoolBytes();
        for (const QByteArray &channel : {m_channel, QByteArray("EZX/System/large")}) {
            ZMsg message(channel, "big(QByteArray)", false);
            const QByteArray block(int(QCopSpool::maxDataBytes) + 1, 'x');
            message.writeRawData(block.constData(), int(block.size()));
            message.send();
            QCOMPARE(message.outcome(), ZMsg::Dropped);
        }
        QCOMPARE(spoolBytes(), before);
        QVERIFY(m_watch->settle().isEmpty());
    }

    void staleSpoolIsEmptiedFirst_data()
    {
        QTest::addColumn<int>("age");
        QTest::addColumn<bool>("keepsOld");
        QTest::newRow("61 seconds") << 61 << false;
        QTest::newRow("exactly 60 seconds") << 60 << true;
        QTest::newRow("fresh") << 0 << true;
    }
    void staleSpoolIsEmptiedFirst()
    {
        QFETCH(int, age);
        QFETCH(bool, keepsOld);
        const QByteArray old = spoolRecord(m_channel, "old()", QByteArray());
        const QByteArray fresh = spoolRecord(m_channel, "ReturnToIdle(int)", encode(qint32(7)));
        // The age is exact only if the clock does not tick between setting it and the send.
        for (int attempt = 0; attempt < 5; ++attempt) {
            QVERIFY(writeFile(QString::fromLatin1(m_spool), old));
            const time_t before = ::time(nullptr);
            QVERIFY(setAge(m_spool, before, age));
            sendIdle(m_channel, 7);
            if (::time(nullptr) == before)
                break;
            QVERIFY(attempt < 4);
        }
        QCOMPARE(spoolBytes(), keepsOld ? old + fresh : fresh);
    }

    void aNewSpoolFileIsTheUsersAloneWhateverTheUmask_data()
    {
        QTest::addColumn<int>("umask");
        QTest::newRow("0") << 0;
        QTest::newRow("022") << 022;
        QTest::newRow("0277") << 0277;
    }
    void aNewSpoolFileIsTheUsersAloneWhateverTheUmask()
    {
        QFETCH(int, umask);
        const mode_t saved = ::umask(mode_t(umask));
        const ZMsg::Outcome outcome = sendIdle(m_channel, 1);
        ::umask(saved);
        QCOMPARE(outcome, ZMsg::Spooled);
        struct stat st;
        QCOMPARE(::stat(m_spool.constData(), &st), 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
    }

    void aHeldLockHoldsOffOnlyWhatNeedsItAlone_data()
    {
        QTest::addColumn<bool>("shared");
        QTest::addColumn<int>("age");
        QTest::addColumn<bool>("dropped");
        QTest::newRow("exclusive: a receiver, or a sender of the older kind") << false << 0 << true;
        QTest::newRow("shared: another sender") << true << 0 << false;
        QTest::newRow("shared, on a stale file: emptying it needs the lock alone") << true << 61 << true;
    }
    void aHeldLockHoldsOffOnlyWhatNeedsItAlone()
    {
        QFETCH(bool, shared);
        QFETCH(int, age);
        QFETCH(bool, dropped);
        const QByteArray kept = spoolRecord(m_channel, "kept()", QByteArray());
        const QByteArray record = spoolRecord(m_channel, "ReturnToIdle(int)", encode(qint32(-5000)));
        QVERIFY(writeFile(QString::fromLatin1(m_spool), kept));
        QVERIFY(setAge(m_spool, ::time(nullptr), age));
        QStringList args{QString::fromLatin1(m_spool)};
        if (shared)
            args << QStringLiteral("shared");
        Child locker(QStringLiteral(SPOOL_LOCKER_BIN), args);
        QCOMPARE(locker.lines(1), QStringList{QStringLiteral("locked")});
        ZMsg message(m_channel, "ReturnToIdle(int)");
        message << qint32(-5000);
        message.send();
        QCOMPARE(message.outcome(), dropped ? ZMsg::Dropped : ZMsg::Spooled);
        QCOMPARE(message.reason(), dropped ? QString::fromLatin1(m_spool + " is held by another process for over 20 ms")
                                           : QString());
        QCOMPARE(spoolBytes(), dropped ? kept : kept + record);
        QVERIFY(m_watch->settle().isEmpty());

        // A holder that dies gives the lock back.
        locker.kill();
        QCOMPARE(sendIdle(m_channel, -5000), ZMsg::Spooled);
        QCOMPARE(spoolBytes(), age > 60 ? record : dropped ? kept + record : kept + record + record);
    }

    void aBusyLockCostsAboutTwentyMillisecondsNotSeconds()
    {
        // Against sends to a free file in the same run, each a question to the bus and a
        // write: a wait of 20 ms is at most a few hundred of those (some 20 under an
        // emulator), one of seconds thousands (tens of thousands here).
        const int sends = 20;
        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < sends; ++i)
            QCOMPARE(sendIdle(m_channel, i), ZMsg::Spooled);
        const double free = double(clock.nsecsElapsed()) / sends;
        Child locker(QStringLiteral(SPOOL_LOCKER_BIN), {QString::fromLatin1(m_spool)});
        QCOMPARE(locker.lines(1), QStringList{QStringLiteral("locked")});
        clock.restart();
        QCOMPARE(sendIdle(m_channel, -1), ZMsg::Dropped);
        const double busy = double(clock.nsecsElapsed());
        qInfo("a busy lock cost %.1f ms, as much as %.0f sends to a free file", busy / 1e6, busy / free);
        QVERIFY2(busy / free < 1000, qPrintable(QString::number(busy / free)));
    }

    void reasonSaysWhatTheOutcomeDoesNot_data()
    {
        QTest::addColumn<PrepareSending>("prepare");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QStringList>("reason"); // parts of it; none: no reason at all
        QTest::newRow("sent") << &toARegisteredChannel << int(ZMsg::Sent) << QStringList();
        QTest::newRow("spooled") << &toAnAbsentReceiver << int(ZMsg::Spooled) << QStringList();
        QTest::newRow("spooled for a pid channel")
            << &toAPidChannel << int(ZMsg::Spooled)
            << QStringList{"is a process's own channel, and nothing replays what is spooled for it"};
        QTest::newRow("too large for the bus")
            << &moreThanTheBusCarries << int(ZMsg::Dropped)
            << QStringList{"its 67108865 bytes of data are more than the bus carries (67108864)"};
        QTest::newRow("a file others may write")
            << &toAFileTheGroupMayWrite << int(ZMsg::Dropped)
            << QStringList{"is not a spool file to use (writable by others; owner ", ", mode 0620)"};
    }
    void reasonSaysWhatTheOutcomeDoesNot()
    {
        QFETCH(PrepareSending, prepare);
        QFETCH(int, outcome);
        QFETCH(QStringList, reason);
        Sending sending{m_channel, QByteArray(), nullptr};
        prepare(&sending, m_spool);
        if (QTest::currentTestFailed())
            return;
        ZMsg message(sending.channel, "m(QByteArray)");
        message << sending.data;
        message.send();
        QCOMPARE(int(message.outcome()), outcome);
        if (reason.isEmpty())
            QCOMPARE(message.reason(), QString());
        for (const QString &part : reason)
            QVERIFY2(message.reason().contains(part), qPrintable(message.reason()));
        if (sending.channel != m_channel)
            QFile::remove(QString::fromLatin1(QCopSpoolFile::pathFor(sending.channel)));
        m_watch->settle();
    }

    void droppedWhereNeitherABusNorASpoolFileIsThere_data()
    {
        QTest::addColumn<QByteArray>("channel");
        QTest::addColumn<bool>("readOnlyTmp");
        QTest::addColumn<QByteArray>("why"); // in what the sender warns
        QTest::newRow("no spool file for the channel, and no bus") << QByteArray("EZX/System") << false
                                                                   << QByteArray("dropped: no session bus");
        QTest::newRow("/tmp read-only, and nobody listening") << QByteArray() << true
                                                              << QByteArray("(Read-only file system)");
    }
    void droppedWhereNeitherABusNorASpoolFileIsThere()
    {
        QFETCH(QByteArray, channel);
        QFETCH(bool, readOnlyTmp);
        QFETCH(QByteArray, why);
        if (channel.isEmpty())
            channel = m_channel;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        QStringList wrap;
        if (readOnlyTmp)
            wrap = QStringList{QStringLiteral("unshare"), QStringLiteral("--user"), QStringLiteral("--map-root-user"),
                               QStringLiteral("--mount"), QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                               // The same /tmp made read-only, not another one over it: the programs
                               // run may be built under it.
                               QStringLiteral("mount --rbind /tmp /tmp && mount -o remount,bind,ro /tmp || exit 77; exec \"$@\""),
                               QStringLiteral("sh")};
        else
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        const QStringList sender = wrap + QStringList{QStringLiteral(SPOOL_FLOOD_BIN), QString::fromLatin1(channel),
                                                      QStringLiteral("0"), QStringLiteral("1")};
        Child sending(sender.first(), sender.mid(1), env);
        sending.process().write("go\n");
        QVERIFY(sending.finish());
        if (readOnlyTmp && sending.process().exitCode() == 77)
            QSKIP("no mount namespace of its own to be had here");
        QCOMPARE(sending.lines().value(0), QStringLiteral("0 0 dropped"));
        const QByteArray warned = sending.process().readAllStandardError();
        QVERIFY2(warned.contains(why), warned.constData());
        // qcop send --queued, through ZMsg, says so too.
        const QStringList queued = wrap + QStringList{QStringLiteral(QCOP_BIN), QStringLiteral("send"), QStringLiteral("--queued"),
                                                      QString::fromLatin1(channel), QStringLiteral("m()")};
        const Run ran = run(queued.first(), queued.mid(1), env);
        QCOMPARE(ran.exitCode, 3);
        QVERIFY(!spoolExists());
    }

    void otherChannelsGoOutDirectly_data()
    {
        // Names of their own, so that the files looked for below can only be this row's.
        const QByteArray tag = QByteArray::number(::getpid());
        QTest::addColumn<QByteArray>("channel");
        QTest::newRow("system") << QByteArray("EZX/System/" + tag);
        QTest::newRow("no final slash") << QByteArray("EZX/Application" + tag);
        QTest::newRow("lower case") << QByteArray("ezx/application/kvm" + tag);
        QTest::newRow("slash in name") << QByteArray("EZX/Application/sub" + tag + "/dir");
    }
    void otherChannelsGoOutDirectly()
    {
        QFETCH(QByteArray, channel);
        sendIdle(channel, -5001);
        const QList<Seen> seen = m_watch->settle();
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.at(0).channel, channel);
        QCOMPARE(seen.at(0).data, encode(qint32(-5001)));
        // The files a looser reading of the prefix would have written.
        const QByteArray rest = channel.mid(16);
        QVERIFY(!QFileInfo::exists(QString::fromLatin1("/tmp/qcop-msg-" + rest)));
        QVERIFY(!QFileInfo::exists(QString::fromLatin1("/tmp/qcop-msg-" + rest.left(rest.indexOf('/')))));
    }

    void localFlagKeepsDeliveryInProcessAndChangesNoRecord()
    {
        const QByteArray ordinary = "Test/local/" + QByteArray::number(::getpid());
        QCopChannel receiver(ordinary);
        QSignalSpy spy(&receiver, &QCopChannel::received);
        sendIdle(ordinary, 3, true);
        QCOMPARE(spy.size(), 1);
        QVERIFY(m_watch->settle().isEmpty());

        sendIdle(m_channel, 3, true);
        QCOMPARE(spoolBytes(), spoolRecord(m_channel, "ReturnToIdle(int)", encode(qint32(3))));
    }

    void destroyingWithoutSendDoesNothing()
    {
        {
            ZMsg message(m_channel, "ReturnToIdle(int)", false);
            message << qint32(-5000);
        }
        QVERIFY(!spoolExists());
        QVERIFY(m_watch->settle().isEmpty());
    }

    void queuedCommandSpoolsTheSameRecord()
    {
        const Run sent = run(QStringLiteral(QCOP_BIN), {QStringLiteral("send"), QStringLiteral("--queued"),
                                                       QString::fromLatin1(m_channel), QStringLiteral("ReturnToIdle(int)"),
                                                       QStringLiteral("int:-5000")});
        QCOMPARE(sent.exitCode, 0);
        QCOMPARE(spoolBytes(), spoolRecord(m_channel, "ReturnToIdle(int)", encode(qint32(-5000))));
    }
};

EZX_TEST_MAIN(TestZMsg)
#include "tst_zmsg.moc"
