// Spool files, written and read: the record layout, a path in /tmp that others may
// have prepared, records that stay whole, and queued messages that reach their
// application when it starts, once each.
#include "ZMsg.h"
#include "qcopchannel.h"
#include "qcopspoolfile.h"
#include "qcopspoolrecord.h"
#include "testsupport.h"

#include <QSet>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

const QByteArray kKvmRecord = QByteArray::fromHex(
    "00000014" "455a582f4170706c69636174696f6e2f6b766d00"
    "00000012" "52657475726e546f49646c6528696e742900"
    "00000004" "ffffec78");

bool setAge(const QString &path, int seconds)
{
    const time_t then = ::time(nullptr) - seconds;
    const struct timespec times[2] = {{then, 0}, {then, 0}};
    return ::utimensat(AT_FDCWD, path.toLocal8Bit().constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether the process holds the file open: how a test knows it got that far.
bool holdsOpen(qint64 pid, const QString &path)
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo &fd : fds.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (fd.symLinkTarget() == path)
            return true;
    }
    return false;
}

// A record as ezx-example and qcop print it.
QString floodLine(const QByteArray &channel, int sender, int sequence)
{
    return QStringLiteral("%1 flood(int,int) int:%2 int:%3").arg(QString::fromLatin1(channel)).arg(sender).arg(sequence);
}

} // namespace

class TestQCopSpool : public QObject
{
    Q_OBJECT

    QByteArray m_name;
    QByteArray m_channel;
    QString m_spool;

    std::unique_ptr<Child> application(const QByteArray &name)
    {
        auto app = std::make_unique<Child>(QStringLiteral(EXAMPLE_BIN), QStringList{"--name", QString::fromLatin1(name)});
        if (!app->waitForLine(QStringLiteral("listening on EZX/Application/") + QString::fromLatin1(name)))
            qWarning("the application did not take up its name");
        return app;
    }

private slots:
    void init()
    {
        static int serial = 0;
        m_name = "spooltest" + QByteArray::number(::getpid()) + '-' + QByteArray::number(++serial);
        m_channel = "EZX/Application/" + m_name;
        m_spool = QString::fromLatin1(QCopSpoolFile::pathFor(m_channel));
    }
    void cleanup()
    {
        QFileInfo info(m_spool);
        if (info.isDir() && !info.isSymLink())
            QDir().rmdir(m_spool);
        else
            QFile::remove(m_spool);
    }

    // --- the records ------------------------------------------------------------

    void recordLayoutIsByteExact()
    {
        QCOMPARE(spoolRecord("EZX/Application/kvm", "ReturnToIdle(int)", encode(qint32(-5000))), kKvmRecord);
        QCOMPARE(kKvmRecord.size(), 54);
    }

    void recordsReadBackAsWritten_data()
    {
        QTest::addColumn<QByteArray>("channel");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("no arguments") << QByteArray("EZX/Application/kvm") << QByteArray("raise()") << QByteArray();
        QTest::newRow("every byte but NUL in the channel") << QByteArray("EZX/Application/") + QByteArray::fromHex("01ff7f80")
                                                           << QByteArray("m()") << QByteArray("\0\1", 2);
        QTest::newRow("a large block") << QByteArray("EZX/Application/x") << QByteArray("big(QByteArray)")
                                       << QByteArray(3 * 1000 * 1000, 'z');
    }
    void recordsReadBackAsWritten()
    {
        QFETCH(QByteArray, channel);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, data);
        const QByteArray one = spoolRecord(channel, message, data);
        const SpoolContents contents = readSpool(one + one);
        QVERIFY2(contents.error.isEmpty(), qPrintable(contents.error));
        QCOMPARE(contents.records.size(), 2);
        QCOMPARE(contents.records.at(1).offset, one.size());
        for (const QCopSpool::Record &record : contents.records) {
            QCOMPARE(record.channel, channel);
            QCOMPARE(record.message, message);
            QCOMPARE(record.data, data);
        }
    }

    void fieldsOverWhatTheBusCarriesDoNotFit()
    {
        // The data block as the bus limits it; a string's length counts its NUL.
        QVERIFY(QCopSpool::fits(64 << 20, false));
        QVERIFY(!QCopSpool::fits((64 << 20) + 1, false));
        QVERIFY(QCopSpool::fits(65535, true));
        QVERIFY(!QCopSpool::fits(65536, true));
        QVERIFY(!QCopSpool::encode("EZX/Application/x", "m()", QByteArray((64 << 20) + 1, 'x')));
    }

    // --- the sender's path --------------------------------------------------------

    void whatOthersPutAtThePathIsLeftAlone_data()
    {
        QTest::addColumn<QString>("obstacle");
        QTest::newRow("a FIFO nobody reads") << "fifo";
        QTest::newRow("a FIFO somebody reads") << "read fifo";
        QTest::newRow("a hard link to an old file") << "hard link";
        QTest::newRow("a symbolic link") << "symbolic link";
        QTest::newRow("a directory") << "directory";
    }
    void whatOthersPutAtThePathIsLeftAlone()
    {
        QFETCH(QString, obstacle);
        QTemporaryDir dir;
        const QString target = dir.filePath(QStringLiteral("target"));
        std::unique_ptr<Child> reader;
        if (obstacle.endsWith(QLatin1String("fifo"))) {
            QCOMPARE(::mkfifo(m_spool.toLocal8Bit().constData(), 0666), 0);
            // Opened for reading and writing, it waits for no writer, and never ends.
            if (obstacle.startsWith(QLatin1String("read"))) {
                reader = std::make_unique<Child>(QStringLiteral("/bin/sh"),
                                                 QStringList{"-c", "exec 3<>\"$0\"; echo ready; exec cat <&3", m_spool});
                QVERIFY(reader->waitForLine(QStringLiteral("ready")));
            }
        } else if (obstacle == QLatin1String("directory")) {
            QVERIFY(QDir().mkdir(m_spool));
        } else {
            QVERIFY(writeFile(target, "untouched"));
            // Old enough that a sender taking it for its own would empty it first.
            QVERIFY(setAge(target, 3600));
            QVERIFY(obstacle == QLatin1String("hard link")
                        ? ::link(target.toLocal8Bit().constData(), m_spool.toLocal8Bit().constData()) == 0
                        : QFile::link(target, m_spool));
        }
        BusWatch watch;
        // Dropped, and said so: the obstacle is no spool file to use.
        QCOMPARE(sendIdle(m_channel, -5000), ZMsg::Dropped);
        QVERIFY(watch.settle().isEmpty());
        if (QFileInfo::exists(target)) {
            QCOMPARE(readFile(target), QByteArray("untouched"));
            QVERIFY(QFileInfo(target).lastModified().secsTo(QDateTime::currentDateTime()) > 3000);
        }
        if (reader) {
            // What the reader got before a marker of ours: nothing.
            const int fd = ::open(m_spool.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, "marker\n", 7), ssize_t(7));
            ::close(fd);
            QVERIFY(reader->waitForLine(QStringLiteral("marker")));
            QCOMPARE(reader->lines(), (QStringList{"ready", "marker"}));
        }
    }

    void aShortWriteLeavesNoHalfRecord()
    {
        const QByteArray before = spoolRecord(m_channel, "old()", QByteArray());
        QVERIFY(writeFile(m_spool, before));
        // The file may grow by ten bytes only: the record is cut short.
        struct rlimit saved;
        QCOMPARE(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        struct rlimit tight = saved;
        tight.rlim_cur = rlim_t(before.size() + 10);
        const sighandler_t oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &tight), 0);
        const ZMsg::Outcome outcome = sendIdle(m_channel, 1);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        ::signal(SIGXFSZ, oldHandler);
        QCOMPARE(outcome, ZMsg::Dropped);
        QCOMPARE(readFile(m_spool), before);
        // Once there is room again, the next one stands whole behind the old ones.
        QCOMPARE(sendIdle(m_channel, 2), ZMsg::Spooled);
        const SpoolContents contents = readSpool(readFile(m_spool));
        QVERIFY2(contents.error.isEmpty(), qPrintable(contents.error));
        QCOMPARE(contents.records.size(), 2);
        QCOMPARE(contents.records.at(1).data, encode(qint32(2)));
    }

    void aFileReplacedWhileWaitingForTheLockIsOpenedAgain()
    {
        const QByteArray first = spoolRecord(m_channel, "first()", QByteArray());
        const QByteArray second = spoolRecord(m_channel, "second()", QByteArray());
        QVERIFY(writeFile(m_spool, first));
        Child locker(QStringLiteral(SPOOL_LOCKER_BIN), {m_spool});
        QCOMPARE(locker.lines(1), QStringList{"locked"});
        Child taker(QStringLiteral(QCOP_BIN), {QStringLiteral("spool"), QStringLiteral("--take"), m_spool});
        // It has the first file open and waits for its lock; then the path gets another.
        QVERIFY(QTest::qWaitFor([&] { return holdsOpen(taker.pid(), m_spool); }, 10000));
        QVERIFY(writeFile(m_spool + QStringLiteral(".new"), second));
        QVERIFY(::rename((m_spool + QStringLiteral(".new")).toLocal8Bit().constData(), m_spool.toLocal8Bit().constData()) == 0);
        locker.process().closeWriteChannel();
        QVERIFY(taker.finish());
        QCOMPARE(taker.process().exitCode(), 0);
        QCOMPARE(taker.lines(), QStringList{QString::fromLatin1(m_channel) + " second()"});
        QCOMPARE(readFile(m_spool), QByteArray());
    }

    // --- the receiving side -------------------------------------------------------

    void spooledMessagesReachTheApplicationWhenItStarts()
    {
        for (int i = 0; i < 3; ++i) {
            const Run queued = run(QStringLiteral(QCOP_BIN), {QStringLiteral("send"), QStringLiteral("--queued"),
                                                             QString::fromLatin1(m_channel), QStringLiteral("flood(int,int)"),
                                                             QStringLiteral("int:0"), QStringLiteral("int:%1").arg(i)});
            QCOMPARE(queued.exitCode, 0);
        }
        auto app = application(m_name);
        QCOMPARE(app->lines().mid(1), (QStringList{floodLine(m_channel, 0, 0), floodLine(m_channel, 0, 1),
                                                   floodLine(m_channel, 0, 2),
                                                   QStringLiteral("listening on ") + QString::fromLatin1(m_channel)}));
        QCOMPARE(readFile(m_spool), QByteArray());

        // While it runs, messages arrive directly, and the spool file goes.
        QCOMPARE(sendIdle(m_channel, 9), ZMsg::Sent);
        QVERIFY(app->waitForLine(QString::fromLatin1(m_channel) + " ReturnToIdle(int) int:9"));
        QVERIFY(!QFileInfo::exists(m_spool));
        QCopChannel::send(m_channel, "quickQuit()", QByteArray());
        QVERIFY(app->finish());
        QCOMPARE(app->process().exitCode(), 0);

        // Once only: the next start finds nothing.
        auto again = application(m_name);
        const QStringList expected{"listening on " + QString::fromLatin1(appChannel(again->pid())),
                                   "listening on " + QString::fromLatin1(m_channel)};
        QCOMPARE(printedBeforeMarker(*again, m_channel), expected);
    }

    void nothingIsReplayedFromAStaleFileOrForAPidChannel_data()
    {
        QTest::addColumn<bool>("pidChannel");
        QTest::addColumn<int>("age");
        QTest::addColumn<QByteArray>("leftBehind"); // "record": the file is left as it was
        QTest::newRow("stale file") << false << 61 << QByteArray();
        QTest::newRow("pid channel") << true << 0 << QByteArray("record");
    }
    void nothingIsReplayedFromAStaleFileOrForAPidChannel()
    {
        QFETCH(bool, pidChannel);
        QFETCH(int, age);
        QFETCH(QByteArray, leftBehind);
        // A pid no process of this test has: its channel is nobody's.
        const QByteArray name = pidChannel ? QByteArray::number(900000 + ::getpid() % 90000) : m_name;
        const QByteArray channel = "EZX/Application/" + name;
        const QString spool = QString::fromLatin1(QCopSpoolFile::pathFor(channel));
        const QByteArray record = spoolRecord(channel, "old()", QByteArray());
        QVERIFY(writeFile(spool, record));
        QVERIFY(setAge(spool, age));
        auto app = application(name);
        QCOMPARE(printedBeforeMarker(*app, channel).size(), 2); // its two "listening on" lines alone
        QCOMPARE(readFile(spool), leftBehind.isEmpty() ? QByteArray() : record);
        QFile::remove(spool);
    }

    void everyMessageSentOrSpooledArrivesOnceWhileTheApplicationComesAndGoes()
    {
        const int senders = 4;
        const int each = 150;
        std::vector<std::unique_ptr<Child>> flood;
        for (int i = 0; i < senders; ++i)
            flood.push_back(std::make_unique<Child>(QStringLiteral(SPOOL_FLOOD_BIN),
                                                    QStringList{QString::fromLatin1(m_channel), QString::number(i),
                                                                QString::number(each), QStringLiteral("2000")}));
        for (auto &sender : flood)
            sender->process().write("go\n");

        // The application starts and quits again and again while they send.
        QStringList received;
        const auto allDone = [&] {
            return std::all_of(flood.begin(), flood.end(), [](auto &sender) {
                return sender->process().state() == QProcess::NotRunning;
            });
        };
        // What the programs warned about: the first thing to know when a message is lost.
        QByteArray warnings;
        const auto keepWarnings = [&warnings](QProcess &process) {
            QByteArray err = process.readAllStandardError();
            err.replace("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'\n", "");
            warnings += err;
        };
        int starts = 0;
        for (bool last = false; !last; ++starts) {
            last = allDone();
            auto app = application(m_name);
            // Until it has something, or the senders have finished.
            QVERIFY(QTest::qWaitFor([&] { return app->lines().size() > 2 || allDone(); }, 10000));
            QCopChannel::send(m_channel, "quickQuit()", QByteArray());
            QVERIFY(app->finish(20000));
            QCOMPARE(app->process().exitStatus(), QProcess::NormalExit);
            QCOMPARE(app->process().exitCode(), 0);
            received += app->lines();
            keepWarnings(app->process());
        }
        QVERIFY2(starts >= 3, "the application came and went several times");

        QMultiHash<QString, int> got;
        for (const QString &line : std::as_const(received))
            got.insert(line, 0);
        int delivered = 0;
        for (auto &sender : flood) {
            QVERIFY(sender->finish(60000));
            keepWarnings(sender->process());
        }
        for (auto &sender : flood) {
            const QStringList outcomes = sender->lines();
            QCOMPARE(outcomes.size(), each + 1);
            for (const QString &outcome : outcomes.mid(0, each)) {
                const QStringList words = outcome.split(QLatin1Char(' '));
                const QString line = floodLine(m_channel, words.at(0).toInt(), words.at(1).toInt());
                const int times = int(got.count(line));
                if (words.at(2) == QLatin1String("dropped")) {
                    QVERIFY2(times == 0, qPrintable(line + " was dropped, yet arrived; warnings: " + QString::fromLocal8Bit(warnings)));
                } else {
                    QVERIFY2(times == 1, qPrintable(QStringLiteral("%1 was %2, and arrived %3 times; warnings: %4")
                                                        .arg(line, words.at(2)).arg(times)
                                                        .arg(QString::fromLocal8Bit(warnings))));
                    ++delivered;
                }
            }
        }
        qInfo("%d starts; %d of %d messages sent or spooled, each received once", starts, delivered, senders * each);
        QVERIFY(delivered > 0);
    }
};

EZX_TEST_MAIN(TestQCopSpool)
#include "tst_qcopspool.moc"
