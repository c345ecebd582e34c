// SPDX-License-Identifier: MIT
#include "appchannel.h"
#include "ZMsg.h"
#include "qcopchannel.h"
#include "qcopspoolfile.h"
#include "qcopspoolrecord.h"
#include "testsupport.h"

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

} // namespace

class TestZMsg : public QObject
{
    Q_OBJECT

    QByteArray m_channel;
    QByteArray m_spool;
    BusWatch *m_watch = nullptr;

    bool spoolExists() const { return QFileInfo::exists(QString::fromLatin1(m_spool)); }
    QByteArray spoolBytes() const { return readFile(QString::fromLatin1(m_spool)); }

private slots:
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

    void busyLockDropsTheMessage()
    {
        QVERIFY(writeFile(QString::fromLatin1(m_spool), "kept"));
        Child locker(QStringLiteral(SPOOL_LOCKER_BIN), {QString::fromLatin1(m_spool)});
        QCOMPARE(locker.lines(1), QStringList{QStringLiteral("locked")});
        QCOMPARE(sendIdle(m_channel, -5000), ZMsg::Dropped);
        QCOMPARE(spoolBytes(), QByteArray("kept"));
        QVERIFY(m_watch->settle().isEmpty());

        // A holder that dies gives the lock back.
        locker.kill();
        sendIdle(m_channel, -5000);
        QCOMPARE(spoolBytes(), "kept" + spoolRecord(m_channel, "ReturnToIdle(int)", encode(qint32(-5000))));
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
