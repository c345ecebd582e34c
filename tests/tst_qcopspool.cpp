// SPDX-License-Identifier: MIT
// Spool files, written and read: the record layout, a path in /tmp that others may
// have prepared, records that stay whole, and queued messages that reach their
// application when it starts, once each.
#include "appchannel.h"
#include "ZMsg.h"
#include "qcopchannel.h"
#include "qcopspoolfile.h"
#include "qcopspoolrecord.h"
#include "testsupport.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <sys/file.h>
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

// The most memory the process has held, from the kernel's count.
qint64 peakMemoryKiB(qint64 pid)
{
    const QByteArray status = readFile(QStringLiteral("/proc/%1/status").arg(pid));
    const qsizetype at = status.indexOf("VmHWM:");
    return at < 0 ? -1 : status.mid(at + 6, status.indexOf('\n', at) - at - 6).trimmed().split(' ').first().toLongLong();
}

bool appendFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::Append) && file.write(bytes) == bytes.size();
}

// A record as ezx-example and qcop print it.
QString floodLine(const QByteArray &channel, int sender, int sequence)
{
    return QStringLiteral("%1 flood(int,int) int:%2 int:%3").arg(QString::fromLatin1(channel)).arg(sender).arg(sequence);
}

// Every message that the senders were told went out or was spooled arrived, at least
// once when duplicates are allowed, else exactly once; nothing else arrived; and each
// sender's messages came in its order.
bool checkFlood(const QStringList &received, std::vector<std::unique_ptr<Child>> &flood, int each, bool duplicates)
{
    const QRegularExpression pattern(QStringLiteral(R"(^\S+ flood\(int,int\) int:(\d+) int:(\d+)$)"));
    QHash<int, QList<int>> order; // first arrivals, per sender
    QHash<QPair<int, int>, int> times;
    for (const QString &line : received) {
        if (line.startsWith(QLatin1String("listening on ")) || line.endsWith(QLatin1String(" quickQuit()")))
            continue;
        const QRegularExpressionMatch match = pattern.match(line);
        if (!match.hasMatch()) {
            qWarning("made up: %s", qPrintable(line));
            return false;
        }
        const QPair<int, int> key(match.captured(1).toInt(), match.captured(2).toInt());
        if (times[key]++ == 0)
            order[key.first].append(key.second);
    }
    int dropped = 0, twice = 0;
    for (int sender = 0; sender < int(flood.size()); ++sender) {
        const QStringList outcomes = flood[size_t(sender)]->lines();
        if (outcomes.size() != each + 1)
            return false;
        for (int i = 0; i < each; ++i) {
            const bool wasDropped = outcomes.at(i).endsWith(QLatin1String("dropped"));
            const int count = times.value({sender, i});
            dropped += wasDropped;
            twice += count > 1;
            if (wasDropped ? count != 0 : count < 1 || (count > 1 && !duplicates)) {
                qWarning("%d %d: %s, arrived %d times", sender, i, qPrintable(outcomes.at(i)), count);
                return false;
            }
        }
        if (!std::is_sorted(order[sender].begin(), order[sender].end())) {
            qWarning("sender %d out of order", sender);
            return false;
        }
    }
    qInfo("%d of %d dropped; %d handed out more than once", dropped, int(flood.size()) * each, twice);
    return true;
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
        if (!app->waitForLine(QStringLiteral("listening on ") + QString::fromLatin1(AppChannel::ofName(name))))
            qWarning("the application did not take up its name");
        return app;
    }

private slots:
    void init()
    {
        static int serial = 0;
        m_name = "spooltest" + QByteArray::number(::getpid()) + '-' + QByteArray::number(++serial);
        m_channel = AppChannel::ofName(m_name);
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

    void aTornRecordCostsItselfAlone_data()
    {
        QTest::addColumn<QByteArray>("channel"); // the one the reader is told, if any
        QTest::newRow("channel known") << QByteArray("EZX/Application/x");
        QTest::newRow("channel learnt from the first record") << QByteArray();
    }
    void aTornRecordCostsItselfAlone()
    {
        QFETCH(QByteArray, channel);
        const QByteArray before = spoolRecord("EZX/Application/x", "before(int)", encode(qint32(1)));
        const QByteArray torn = spoolRecord("EZX/Application/x", "torn(QByteArray)", encode(QByteArray(40, 't')));
        const QByteArray after = spoolRecord("EZX/Application/x", "after(int)", encode(qint32(2)));
        // Cut anywhere, as a killed sender leaves it, with a whole record behind.
        for (qsizetype cut = 1; cut < torn.size(); ++cut) {
            QByteArray bytes = before + torn.left(cut) + after;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::ReadOnly);
            QCopSpool::Reader reader(&buffer, channel);
            QStringList got;
            while (const std::optional<QCopSpool::Record> record = reader.next())
                got << QString::fromLatin1(record->message);
            QVERIFY2(got == (QStringList{"before(int)", "after(int)"}),
                     qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(got.join(QLatin1Char(' ')))));
            QVERIFY(!reader.error().isEmpty());
            QCOMPARE(reader.tornCount(), 1);
        }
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

        // While it runs, messages arrive directly, and the spool file stays empty.
        QCOMPARE(sendIdle(m_channel, 9), ZMsg::Sent);
        QVERIFY(app->waitForLine(QString::fromLatin1(m_channel) + " ReturnToIdle(int) int:9"));
        QCOMPARE(readFile(m_spool), QByteArray());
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
        const QByteArray channel = AppChannel::ofName(name);
        const QString spool = QString::fromLatin1(QCopSpoolFile::pathFor(channel));
        const QByteArray record = spoolRecord(channel, "old()", QByteArray());
        QVERIFY(writeFile(spool, record));
        QVERIFY(setAge(spool, age));
        auto app = application(name);
        QCOMPARE(printedBeforeMarker(*app, channel).size(), 2); // its two "listening on" lines alone
        QCOMPARE(readFile(spool), leftBehind.isEmpty() ? QByteArray() : record);
        QFile::remove(spool);
    }

    void everyQueuedMessageArrivesInEachSendersOrder_data()
    {
        QTest::addColumn<QString>("receiver");
        QTest::newRow("absent") << "absent";
        QTest::newRow("running") << "running";
        QTest::newRow("restarted cleanly") << "restarted";
        QTest::newRow("killed with SIGKILL, three times") << "killed";
    }
    void everyQueuedMessageArrivesInEachSendersOrder()
    {
        QFETCH(QString, receiver);
        const bool restarted = receiver == QLatin1String("restarted");
        const int senders = 4;
        const int each = restarted ? 150 : 100; // restarts need a longer run to come and go
        // What the programs warned about: the first thing to know when a message is lost.
        QByteArray warnings;
        const auto keepWarnings = [&warnings](QProcess &process) {
            QByteArray err = process.readAllStandardError();
            err.replace("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'\n", "");
            warnings += err;
        };
        std::unique_ptr<Child> running;
        if (receiver == QLatin1String("running"))
            running = application(m_name);
        std::vector<std::unique_ptr<Child>> flood;
        for (int i = 0; i < senders; ++i)
            flood.push_back(std::make_unique<Child>(QStringLiteral(SPOOL_FLOOD_BIN),
                                                    QStringList{QString::fromLatin1(m_channel), QString::number(i),
                                                                QString::number(each),
                                                                QString::number(restarted ? 2000 : 0)}));
        // All at once: each is ready and waits for the word.
        for (auto &sender : flood)
            sender->process().write("go\n");
        const auto allDone = [&] {
            return std::all_of(flood.begin(), flood.end(),
                               [](auto &sender) { return sender->process().state() == QProcess::NotRunning; });
        };

        QStringList received;
        int starts = 0;
        if (restarted) {
            // It starts and quits again and again while they send.
            for (bool last = false; !last; ++starts) {
                last = allDone();
                auto app = application(m_name);
                QVERIFY(QTest::qWaitFor([&] { return app->lines().size() > 2 || allDone(); }, 10000));
                QCopChannel::send(m_channel, "quickQuit()", QByteArray());
                QVERIFY(app->finish(20000));
                QCOMPARE(app->process().exitCode(), 0);
                received += app->lines();
                keepWarnings(app->process());
            }
            QVERIFY2(starts >= 3, "the application came and went several times");
        }
        for (auto &sender : flood) {
            QVERIFY(sender->finish(60000));
            keepWarnings(sender->process());
        }
        if (receiver == QLatin1String("killed")) {
            // Killed once it has handed out something of what waits, three times over.
            for (int kill = 0; kill < 3; ++kill) {
                auto app = application(m_name);
                QVERIFY(QTest::qWaitFor([&] { return app->lines().size() > 1; }, 10000));
                app->kill();
                received += app->lines();
            }
        }
        if (!restarted) {
            if (!running)
                running = application(m_name);
            received += printedBeforeMarker(*running, m_channel);
            keepWarnings(running->process());
        }
        QVERIFY2(checkFlood(received, flood, each, receiver == QLatin1String("killed")),
                 qPrintable(QStringLiteral("warnings: ") + QString::fromLocal8Bit(warnings)));
    }

    void aSenderKilledInItsAppendCostsOnlyItsRecord()
    {
        // Its file may grow to 1000 bytes: the write that crosses that is cut short and
        // the next one kills it (SIGXFSZ), with its record half written.
        Child killed(QStringLiteral("/usr/bin/prlimit"),
                     {QStringLiteral("--fsize=1000"), QStringLiteral(SPOOL_FLOOD_BIN), QString::fromLatin1(m_channel),
                      QStringLiteral("0"), QStringLiteral("100")});
        killed.process().write("go\n");
        QVERIFY(killed.finish());
        QCOMPARE(killed.process().exitStatus(), QProcess::CrashExit);
        QCOMPARE(QFileInfo(m_spool).size(), 1000);
        Child after(QStringLiteral(SPOOL_FLOOD_BIN), {QString::fromLatin1(m_channel), QStringLiteral("1"), QStringLiteral("5")});
        after.process().write("go\n");
        QVERIFY(after.finish());
        QVERIFY(readSpool(readFile(m_spool)).error.contains(QLatin1String("offset")));

        auto app = application(m_name);
        QStringList got = printedBeforeMarker(*app, m_channel);
        got.removeIf([](const QString &line) { return line.startsWith(QLatin1String("listening on")); });
        const QString whole = floodLine(m_channel, 0, 0);
        const qsizetype recordSize = spoolRecord(m_channel, "flood(int,int)", encode(qint32(0), qint32(0))).size();
        QStringList expected;
        for (int i = 0; i < int(1000 / recordSize); ++i)
            expected << floodLine(m_channel, 0, i);
        for (int i = 0; i < 5; ++i)
            expected << floodLine(m_channel, 1, i);
        QCOMPARE(got, expected);
        QCOMPARE(readFile(m_spool), QByteArray());
    }

    void theLockIsFreeWhileAListenerRunsANestedLoop()
    {
        for (const QByteArray message : {"nested()", "one()", "two()"})
            QCOMPARE(run(QStringLiteral(QCOP_BIN), {QStringLiteral("send"), QStringLiteral("--queued"),
                                                     QString::fromLatin1(m_channel), QString::fromLatin1(message)})
                         .exitCode,
                     0);
        Child app(QStringLiteral(SPOOL_NESTER_BIN), {QString::fromLatin1(m_name)});
        QVERIFY(app.waitForLine(QStringLiteral("nested()")));
        // Inside the loop: the file is free, and what is sent now is neither dropped
        // nor handed out before what was spooled.
        const int fd = ::open(m_spool.toLocal8Bit().constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
        QCOMPARE(sendIdle(m_channel, 1), ZMsg::Sent);
        QCopChannel::send(m_channel, "leave()", QByteArray());
        QVERIFY(app.waitForLine(QStringLiteral("leave()")));
        QCOMPARE(app.lines().mid(0, 5), (QStringList{"nested()", "one()", "two()", "ReturnToIdle(int)", "leave()"}));
        QVERIFY(QTest::qWaitFor([&] { return readFile(m_spool).isEmpty(); }, 10000));
    }

    void aReceiverKilledInItsReplayHandsOutAgainAndLosesNothing()
    {
        for (const QByteArray message : {"one()", "nested()", "two()"})
            QCOMPARE(run(QStringLiteral(QCOP_BIN), {QStringLiteral("send"), QStringLiteral("--queued"),
                                                     QString::fromLatin1(m_channel), QString::fromLatin1(message)})
                         .exitCode,
                     0);
        // Killed while a record's listener runs: nothing has been taken off the file.
        {
            Child app(QStringLiteral(SPOOL_NESTER_BIN), {QString::fromLatin1(m_name)});
            QVERIFY(app.waitForLine(QStringLiteral("nested()")));
            app.kill();
            QCOMPARE(app.lines(), (QStringList{"one()", "nested()"}));
        }
        Child again(QStringLiteral(SPOOL_NESTER_BIN), {QString::fromLatin1(m_name)});
        QVERIFY(again.waitForLine(QStringLiteral("nested()")));
        QCopChannel::send(m_channel, "leave()", QByteArray());
        QVERIFY(again.waitForLine(QStringLiteral("leave()")));
        QCOMPARE(again.lines().mid(0, 4), (QStringList{"one()", "nested()", "two()", "leave()"}));
    }

    void aLockHeldAtStartDelaysTheRecordsAndLosesNone()
    {
        QVERIFY(writeFile(m_spool, spoolRecord(m_channel, "first()", QByteArray())));
        Child locker(QStringLiteral(SPOOL_LOCKER_BIN), {m_spool});
        QCOMPARE(locker.lines(1), QStringList{"locked"});
        auto app = application(m_name);
        QVERIFY(app->lines().mid(1).isEmpty() || app->lines().mid(1).first().startsWith(QLatin1String("listening on")));
        // Held 3 s, past the receiver's wait: then it takes them.
        QTest::qWait(3000);
        locker.process().closeWriteChannel();
        QVERIFY(locker.finish());
        QVERIFY(app->waitForLine(QString::fromLatin1(m_channel) + " first()"));
        QVERIFY(QTest::qWaitFor([&] { return readFile(m_spool).isEmpty(); }, 10000));
        QCOMPARE(sendIdle(m_channel, 2), ZMsg::Sent);
        QVERIFY(app->waitForLine(QString::fromLatin1(m_channel) + " ReturnToIdle(int) int:2"));
    }

    void recordsSpooledWhileTheReceiverRunsReachIt()
    {
        auto app = application(m_name);
        // As a sender with a stale answer, or one that saw the bus go, would write it.
        QVERIFY(appendFile(m_spool, spoolRecord(m_channel, "late()", QByteArray())));
        QVERIFY(app->waitForLine(QString::fromLatin1(m_channel) + " late()"));
        QVERIFY(QTest::qWaitFor([&] { return readFile(m_spool).isEmpty(); }, 10000));
    }

    void aFileOfAnotherUserIsNeitherReplayedNorAppended_data()
    {
        QTest::addColumn<bool>("plantedByNobody");
        QTest::newRow("planted by nobody, root receives") << true;
        QTest::newRow("planted by root, nobody receives") << false;
    }
    void aFileOfAnotherUserIsNeitherReplayedNorAppended()
    {
        EZX_REQUIRE_ROOT("act as two users");
        QFETCH(bool, plantedByNobody);
        const QStringList asNobody{QStringLiteral("--ids"), QStringLiteral("65534"), QStringLiteral("65534")};
        const QStringList send{QStringLiteral(QCOP_BIN), QStringLiteral("send"), QStringLiteral("--queued"),
                               QString::fromLatin1(m_channel), QStringLiteral("forged()")};
        const Run planted = plantedByNobody ? run(QStringLiteral(AS_USER_BIN), asNobody + send)
                                            : run(send.first(), send.mid(1));
        QCOMPARE(planted.exitCode, 0);
        const QByteArray bytes = readFile(m_spool);
        QVERIFY(!bytes.isEmpty());
        QCOMPARE(QFileInfo(m_spool).permissions() & ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
                 QFile::Permissions());

        // The other user: its sender reports the message dropped, its receiver replays nothing.
        const QStringList wrap = plantedByNobody ? QStringList() : QStringList{QStringLiteral(AS_USER_BIN)} + asNobody;
        const QStringList second = wrap + QStringList{QStringLiteral(QCOP_BIN), QStringLiteral("send"),
                                                      QStringLiteral("--queued"), QString::fromLatin1(m_channel),
                                                      QStringLiteral("appended()")};
        const Run appended = run(second.first(), second.mid(1));
        QCOMPARE(appended.exitCode, 3);
        QVERIFY2(appended.err.contains("mode 0600"), appended.err.constData());
        const QStringList example = wrap + QStringList{QStringLiteral(EXAMPLE_BIN), QStringLiteral("--name"),
                                                       QString::fromLatin1(m_name)};
        Child app(example.first(), example.mid(1));
        QVERIFY(app.waitForLine(QStringLiteral("listening on ") + QString::fromLatin1(m_channel), 20000));
        QCOMPARE(app.lines().size(), 2); // its two "listening on" lines: nothing before them
        QCOMPARE(readFile(m_spool), bytes);
        app.kill();
    }

    void aSparseFileClaimingGigabytesCostsNoMemory()
    {
        // One record claiming 4 GiB of data, holes, and a whole record at 4 GiB.
        QFile file(m_spool);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray claim = spoolRecord(m_channel, "huge(QByteArray)", QByteArray()).chopped(4) + QByteArray(4, '\xff');
        QVERIFY(file.write(claim) == claim.size());
        QVERIFY(file.seek(qint64(4) << 30));
        QVERIFY(file.write(spoolRecord(m_channel, "after()", QByteArray())) > 0);
        file.close();

        const Run shown = run(QStringLiteral(QCOP_BIN), {QStringLiteral("spool"), m_spool});
        QCOMPARE(shown.exitCode, 1);
        QCOMPARE(shown.out, QByteArray(m_channel + " after()\n"));
        QVERIFY2(shown.err.contains("claims 4294967295 bytes"), shown.err.constData());

        // Its peak, not an address-space limit: a user-mode emulator reserves more than
        // the 4 GiB claimed before the program runs at all.
        Child app(QStringLiteral(EXAMPLE_BIN), {QStringLiteral("--name"), QString::fromLatin1(m_name)},
                  forMeasuredMemory());
        QVERIFY(app.waitForLine(QStringLiteral("listening on ") + QString::fromLatin1(m_channel), 20000));
        QCOMPARE(app.lines().at(1), QString::fromLatin1(m_channel) + " after()");
        QVERIFY2(peakMemoryKiB(app.pid()) < 200 * 1024, qPrintable(QString::number(peakMemoryKiB(app.pid()))));
        QCOMPARE(sendIdle(m_channel, 3), ZMsg::Sent);
        QVERIFY(app.waitForLine(QString::fromLatin1(m_channel) + " ReturnToIdle(int) int:3"));
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(m_spool).size() == 0 || !QFileInfo::exists(m_spool); }, 10000));
    }
};

EZX_TEST_MAIN(TestQCopSpool)
#include "tst_qcopspool.moc"
