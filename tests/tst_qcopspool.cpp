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

// As a sender that found nobody registered appends: under the lock shared, at once.
bool appendFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::Append | QIODevice::Unbuffered) && ::flock(file.handle(), LOCK_SH) == 0
           && file.write(bytes) == bytes.size();
}

// As others may rewrite a file: under the lock exclusive, emptied and filled anew.
bool rewriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::ReadWrite | QIODevice::Unbuffered) && ::flock(file.handle(), LOCK_EX) == 0
           && file.resize(0) && file.write(bytes) == bytes.size();
}

// A record as a sender writes it, but for any bytes at all in its fields.
QByteArray rawRecord(const QByteArray &channelField, const QByteArray &messageField, const QByteArray &data)
{
    QByteArray out;
    QDataStream stream(&out, QIODevice::WriteOnly);
    for (const QByteArray &field : {channelField, messageField, data})
        stream.writeBytes(field.constData(), uint(field.size()));
    return out;
}

// What a reader told of the channel (if any) makes of the bytes.
struct ReadBack
{
    QStringList messages;
    int torn = 0;
    QString error;
};

ReadBack readBack(QByteArray bytes, const QByteArray &channel)
{
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QCopSpool::Reader reader(&buffer, channel);
    ReadBack got;
    while (const std::optional<QCopSpool::Record> record = reader.next())
        got.messages << QString::fromLatin1(record->message);
    got.torn = reader.tornCount();
    got.error = reader.error();
    return got;
}

// A record as ezx-example and qcop print it.
QString floodLine(const QByteArray &channel, int sender, int sequence)
{
    return QStringLiteral("%1 flood(int,int) int:%2 int:%3").arg(QString::fromLatin1(channel)).arg(sender).arg(sequence);
}

// What a flood's check lets pass: a message handed out twice (by a receiver killed
// before it cut what it had handed out), or one dropped, and told so.
enum class Tolerate { Nothing, Duplicates, Drops };

// Every message that the senders were told went out or was spooled arrived, at least
// once when duplicates are tolerated, else exactly once; none that they were told was
// dropped arrived, and unless drops are tolerated there was none; nothing else arrived;
// and each sender's messages came in its order.
bool checkFlood(const QStringList &received, std::vector<std::unique_ptr<Child>> &flood, int each, Tolerate tolerate)
{
    const bool duplicates = tolerate == Tolerate::Duplicates;
    const bool drops = tolerate == Tolerate::Drops;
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
            if (wasDropped ? count != 0 || !drops : count < 1 || (count > 1 && !duplicates)) {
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

// Senders flooding one channel at once with numbered queued messages, and what the
// programs warned about: the first thing to know when a message is lost.
//
// Senders share the lock: only a receiver holds them off, and only while it
// registers or gives its name up, under the lock, waiting for the bus. A bus slowed
// past the senders' 20 ms by a loaded machine drops what they send then, and tells
// them; the benchmark counts how often that happens.
class Flood
{
public:
    // each messages from every one of four senders, pauseUs apart.
    Flood(const QByteArray &channel, int each, int pauseUs)
        : m_each(each)
    {
        for (int i = 0; i < 4; ++i)
            m_senders.push_back(std::make_unique<Child>(QStringLiteral(SPOOL_FLOOD_BIN),
                                                        QStringList{QString::fromLatin1(channel), QString::number(i),
                                                                    QString::number(each), QString::number(pauseUs)}));
    }

    // All at once: each is ready and waits for the word, which goes out now, not
    // whenever an event loop would write it.
    bool start()
    {
        for (auto &sender : m_senders)
            sender->process().write("go\n");
        return std::all_of(m_senders.begin(), m_senders.end(),
                           [](auto &sender) { return sender->process().waitForBytesWritten(10000); });
    }
    bool done()
    {
        return std::all_of(m_senders.begin(), m_senders.end(),
                           [](auto &sender) { return sender->process().state() == QProcess::NotRunning; });
    }
    bool finish()
    {
        for (auto &sender : m_senders) {
            if (!sender->finish(60000))
                return false;
            keepWarnings(sender->process());
        }
        return true;
    }

    void keepWarnings(QProcess &process)
    {
        QByteArray err = process.readAllStandardError();
        err.replace("QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'\n", "");
        m_warnings += err;
    }
    QByteArray warnings() const { return "warnings: " + m_warnings.left(2000); }

    // What checkFlood() says of what the receivers printed.
    bool check(const QStringList &received, Tolerate tolerate)
    {
        return checkFlood(received, m_senders, m_each, tolerate);
    }

private:
    std::vector<std::unique_ptr<Child>> m_senders;
    int m_each;
    QByteArray m_warnings;
};

// How a row ends a running receiver, as any application can be told to quit.
using EndReceiver = void (*)(Child &receiver, const QByteArray &channel);

void sendQuickQuit(Child &, const QByteArray &channel)
{
    QCopChannel::send(channel, "quickQuit()", QByteArray());
}

void sendSigterm(Child &receiver, const QByteArray &)
{
    QCOMPARE(::kill(pid_t(receiver.pid()), SIGTERM), 0);
}

// What a row of whatOthersPutAtThePathIsLeftAlone puts at the spool path: the file
// that must stay as it is (none for a FIFO or a directory), and a FIFO's reader.
struct Obstacle
{
    QString kept;
    std::unique_ptr<Child> reader;
};
// Puts it at spool; target is a path beside it for what a link points to.
using PlaceObstacle = void (*)(const QString &spool, const QString &target, Obstacle *obstacle);

void placeFifo(const QString &spool, const QString &, Obstacle *)
{
    QCOMPARE(::mkfifo(spool.toLocal8Bit().constData(), 0666), 0);
}

void placeReadFifo(const QString &spool, const QString &target, Obstacle *obstacle)
{
    placeFifo(spool, target, obstacle);
    if (QTest::currentTestFailed())
        return;
    // Opened for reading and writing, it waits for no writer, and never ends.
    obstacle->reader = std::make_unique<Child>(QStringLiteral("/bin/sh"),
                                               QStringList{"-c", "exec 3<>\"$0\"; echo ready; exec cat <&3", spool});
    QVERIFY(obstacle->reader->waitForLine(QStringLiteral("ready")));
}

void placeDirectory(const QString &spool, const QString &, Obstacle *)
{
    QVERIFY(QDir().mkdir(spool));
}

// Old enough that a sender taking it for its own would empty it first.
void placeOldFile(const QString &path, Obstacle *obstacle)
{
    obstacle->kept = path;
    QVERIFY(writeFile(path, "untouched"));
    QVERIFY(setAge(path, 3600));
}

void placeHardLink(const QString &spool, const QString &target, Obstacle *obstacle)
{
    placeOldFile(target, obstacle);
    QCOMPARE(::link(target.toLocal8Bit().constData(), spool.toLocal8Bit().constData()), 0);
}

void placeSymbolicLink(const QString &spool, const QString &target, Obstacle *obstacle)
{
    placeOldFile(target, obstacle);
    QVERIFY(QFile::link(target, spool));
}

template <mode_t mode>
void placeFileOthersMayWrite(const QString &spool, const QString &, Obstacle *obstacle)
{
    placeOldFile(spool, obstacle);
    QCOMPARE(::chmod(spool.toLocal8Bit().constData(), mode), 0);
}

} // namespace

Q_DECLARE_METATYPE(PlaceObstacle)
Q_DECLARE_METATYPE(EndReceiver)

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

private Q_SLOTS:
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
        QVERIFY(QCopSpool::fits(64 << 20, QCopSpool::Field::Data));
        QVERIFY(!QCopSpool::fits((64 << 20) + 1, QCopSpool::Field::Data));
        QVERIFY(QCopSpool::fits(65535, QCopSpool::Field::String));
        QVERIFY(!QCopSpool::fits(65536, QCopSpool::Field::String));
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
            const ReadBack got = readBack(before + torn.left(cut) + after, channel);
            QVERIFY2(got.messages == (QStringList{"before(int)", "after(int)"}),
                     qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(got.messages.join(QLatin1Char(' ')))));
            QVERIFY(!got.error.isEmpty());
            QCOMPARE(got.torn, 1);
        }
    }

    void aStringThatIsNoCleanStringCountsAsTorn_data()
    {
        const QByteArray channel = "EZX/Application/x";
        QTest::addColumn<QByteArray>("channel"); // the one the reader is told, if any
        QTest::addColumn<QByteArray>("bad");
        const QByteArray nulInside = rawRecord(channel + '\0', QByteArray("bad\0x()\0", 8), encode(qint32(1)));
        const QByteArray noNul = rawRecord(channel + 'X', QByteArray("bad()\0", 6), encode(qint32(1)));
        QTest::newRow("a NUL inside the message") << channel << nulInside;
        QTest::newRow("a NUL inside the message, channel learnt") << QByteArray() << nulInside;
        QTest::newRow("the channel not followed by its NUL") << channel << noNul;
        QTest::newRow("the channel not followed by its NUL, channel learnt") << QByteArray() << noNul;
    }
    void aStringThatIsNoCleanStringCountsAsTorn()
    {
        QFETCH(QByteArray, channel);
        QFETCH(QByteArray, bad);
        const ReadBack got = readBack(spoolRecord("EZX/Application/x", "before()", QByteArray()) + bad
                                          + spoolRecord("EZX/Application/x", "after()", QByteArray()),
                                      channel);
        QCOMPARE(got.messages, (QStringList{"before()", "after()"}));
        QCOMPARE(got.torn, 1);
    }

    void cuttingTheFrontKeepsWhatFollows()
    {
        // The records after the cut span more than one piece of the move.
        const QByteArray first = spoolRecord(m_channel, "first()", QByteArray());
        const QByteArray kept = spoolRecord(m_channel, "big(QByteArray)", encode(QByteArray(200 * 1024, 'k')))
                                + spoolRecord(m_channel, "last()", QByteArray());
        QVERIFY(writeFile(m_spool, first + kept));
        QCopSpoolFile spool;
        QCOMPARE(spool.openToTake(QFile::encodeName(m_spool), QCopSpoolFile::IfMissing::ReturnMissing, 1000),
                 QCopSpoolFile::Opened::Locked);
        QVERIFY(spool.cutFront(first.size()));
        QCOMPARE(spool.size(), kept.size());
        QCOMPARE(readFile(m_spool), kept);
    }

    // --- the sender's path --------------------------------------------------------

    void whatOthersPutAtThePathIsLeftAlone_data()
    {
        QTest::addColumn<PlaceObstacle>("place");
        QTest::addColumn<QString>("why"); // what the refusal says
        QTest::newRow("a FIFO nobody reads") << &placeFifo << "not a regular file";
        QTest::newRow("a FIFO somebody reads") << &placeReadFifo << "not a regular file";
        QTest::newRow("a hard link to an old file") << &placeHardLink << "more than one link";
        QTest::newRow("a symbolic link") << &placeSymbolicLink << "a symbolic link";
        QTest::newRow("a directory") << &placeDirectory << "a directory";
        QTest::newRow("a file the group may write") << &placeFileOthersMayWrite<0620> << "writable by others";
        QTest::newRow("a file anyone may write") << &placeFileOthersMayWrite<0602> << "writable by others";
    }
    void whatOthersPutAtThePathIsLeftAlone()
    {
        QFETCH(PlaceObstacle, place);
        QFETCH(QString, why);
        QTemporaryDir dir;
        Obstacle obstacle;
        place(m_spool, dir.filePath(QStringLiteral("target")), &obstacle);
        if (QTest::currentTestFailed())
            return;
        BusWatch watch;
        // Dropped, and said so: the obstacle is no spool file to use, nor one held.
        ZMsg message(m_channel, "ReturnToIdle(int)");
        message << qint32(-5000);
        message.send();
        QCOMPARE(message.outcome(), ZMsg::Dropped);
        QVERIFY2(message.reason().contains(QStringLiteral("is not a spool file to use (") + why), qPrintable(message.reason()));
        QVERIFY(watch.settle().isEmpty());

        // A receiver neither reads it nor waits for its lock: it says why, and goes on.
        {
            auto app = application(m_name);
            app->kill();
            const QByteArray err = app->process().readAllStandardError();
            QVERIFY2(err.contains(m_spool.toLocal8Bit() + " is not a spool file to use (" + why.toLatin1()), err.constData());
            QVERIFY2(!err.contains("cannot lock"), err.constData());
        }
        if (!obstacle.kept.isEmpty()) {
            QCOMPARE(readFile(obstacle.kept), QByteArray("untouched"));
            QVERIFY(QFileInfo(obstacle.kept).lastModified().secsTo(QDateTime::currentDateTime()) > 3000);
        }
        if (obstacle.reader) {
            // What the reader got before a marker of ours: nothing.
            const int fd = ::open(m_spool.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, "marker\n", 7), ssize_t(7));
            ::close(fd);
            QVERIFY(obstacle.reader->waitForLine(QStringLiteral("marker")));
            QCOMPARE(obstacle.reader->lines(), (QStringList{"ready", "marker"}));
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
        // From its event loop, once listenAs() has returned, and before a message sent directly.
        QCOMPARE(printedBeforeMarker(*app, m_channel).mid(1),
                 (QStringList{QStringLiteral("listening on ") + QString::fromLatin1(m_channel),
                              floodLine(m_channel, 0, 0), floodLine(m_channel, 0, 1), floodLine(m_channel, 0, 2)}));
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

    void queuedMessagesWaitForTheReceiverInEachSendersOrder()
    {
        Flood flood(m_channel, 100, 0);
        QVERIFY(flood.start());
        QVERIFY(flood.finish());
        auto app = application(m_name);
        const QStringList received = printedBeforeMarker(*app, m_channel);
        flood.keepWarnings(app->process());
        QVERIFY2(flood.check(received, Tolerate::Nothing), flood.warnings().constData());
    }

    void aRunningReceiverGetsEveryMessageInEachSendersOrder()
    {
        auto app = application(m_name);
        Flood flood(m_channel, 100, 0);
        QVERIFY(flood.start());
        QVERIFY(flood.finish());
        const QStringList received = printedBeforeMarker(*app, m_channel);
        flood.keepWarnings(app->process());
        QVERIFY2(flood.check(received, Tolerate::Nothing), flood.warnings().constData());
    }

    void aReceiverThatComesAndGoesGetsEveryMessageInEachSendersOrder_data()
    {
        QTest::addColumn<EndReceiver>("end");
        QTest::newRow("quickQuit()") << &sendQuickQuit;
        QTest::newRow("SIGTERM") << &sendSigterm;
    }
    void aReceiverThatComesAndGoesGetsEveryMessageInEachSendersOrder()
    {
        QFETCH(EndReceiver, end);
        // Restarts need a longer run to come and go.
        Flood flood(m_channel, 150, 2000);
        QVERIFY(flood.start());
        // It starts and quits again and again while they send, most of what they
        // send going to it directly.
        QStringList received;
        int starts = 0;
        for (bool last = false; !last; ++starts) {
            last = flood.done();
            auto app = application(m_name);
            QVERIFY(QTest::qWaitFor([&] { return app->lines().size() > 2 || flood.done(); }, 10000));
            end(*app, m_channel);
            if (QTest::currentTestFailed())
                return;
            QVERIFY(app->finish(20000));
            QCOMPARE(app->process().exitCode(), 0);
            received += app->lines();
            flood.keepWarnings(app->process());
        }
        QVERIFY2(starts >= 3, "the application came and went several times");
        QVERIFY(flood.finish());
        QVERIFY2(flood.check(received, Tolerate::Drops), flood.warnings().constData());
    }

    void aReceiverKilledWhileHandingOutLosesNothing()
    {
        Flood flood(m_channel, 100, 0);
        QVERIFY(flood.start());
        QVERIFY(flood.finish());
        // Killed once it has handed out something of what waits, if anything does,
        // three times over; what it handed out may come again.
        QStringList received;
        for (int kill = 0; kill < 3; ++kill) {
            auto app = application(m_name);
            QVERIFY(QTest::qWaitFor([&] { return app->lines().size() > 2 || readFile(m_spool).isEmpty(); }, 10000));
            app->kill();
            received += app->lines();
        }
        auto app = application(m_name);
        received += printedBeforeMarker(*app, m_channel);
        flood.keepWarnings(app->process());
        QVERIFY2(flood.check(received, Tolerate::Duplicates), flood.warnings().constData());
    }

    void aShortWriteOrATornRecordCostsOnlyItsRecord()
    {
        // Its file may grow to 1000 bytes: the write that crosses that falls short, and
        // is cut back, as is every one after it.
        Child limited(QStringLiteral("/usr/bin/prlimit"),
                      {QStringLiteral("--fsize=1000"), QStringLiteral(SPOOL_FLOOD_BIN), QString::fromLatin1(m_channel),
                       QStringLiteral("0"), QStringLiteral("100")});
        limited.process().write("go\n");
        QVERIFY(limited.finish());
        QCOMPARE(limited.process().exitCode(), 0);
        const qsizetype recordSize = spoolRecord(m_channel, "flood(int,int)", encode(qint32(0), qint32(0))).size();
        const int fit = int(1000 / recordSize);
        const QStringList outcomes = limited.lines();
        QCOMPARE(outcomes.filter(QStringLiteral(" spooled")).size(), fit);
        QCOMPARE(outcomes.filter(QStringLiteral(" dropped")).size(), 100 - fit);
        QCOMPARE(QFileInfo(m_spool).size(), fit * recordSize);
        // What a sender killed in the middle of its write leaves, then whole records again.
        QVERIFY(appendFile(m_spool, spoolRecord(m_channel, "torn(int)", encode(qint32(7))).left(9)));
        Child after(QStringLiteral(SPOOL_FLOOD_BIN), {QString::fromLatin1(m_channel), QStringLiteral("1"), QStringLiteral("5")});
        after.process().write("go\n");
        QVERIFY(after.finish());
        QVERIFY(readSpool(readFile(m_spool)).error.contains(QLatin1String("offset")));

        auto app = application(m_name);
        QStringList got = printedBeforeMarker(*app, m_channel);
        got.removeIf([](const QString &line) { return line.startsWith(QLatin1String("listening on")); });
        QStringList expected;
        for (int i = 0; i < fit; ++i)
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
        // nor handed out before what was spooled. What was read comes after listenAs().
        const int fd = ::open(m_spool.toLocal8Bit().constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        ::close(fd);
        QCOMPARE(sendIdle(m_channel, 1), ZMsg::Sent);
        QCopChannel::send(m_channel, "leave()", QByteArray());
        QVERIFY(app.waitForLine(QStringLiteral("leave()")));
        QCOMPARE(app.lines().mid(0, 6),
                 (QStringList{"listening", "nested()", "one()", "two()", "ReturnToIdle(int)", "leave()"}));
        QVERIFY(QTest::qWaitFor([&] { return readFile(m_spool).isEmpty(); }, 10000));
    }

    // Queues each message through qcop send --queued, for the channel's next start.
    void queueAll(const QList<QByteArray> &messages)
    {
        for (const QByteArray &message : messages)
            QCOMPARE(run(QStringLiteral(QCOP_BIN), {QStringLiteral("send"), QStringLiteral("--queued"),
                                                     QString::fromLatin1(m_channel), QString::fromLatin1(message)})
                         .exitCode,
                     0);
    }

    void aReceiverKilledInItsReplayHandsOutAgainAndLosesNothing_data()
    {
        QTest::addColumn<bool>("direct"); // a direct message in the listener's nested loop
        QTest::newRow("killed in a listener's nested loop") << false;
        QTest::newRow("killed after a direct message in that loop") << true;
    }
    void aReceiverKilledInItsReplayHandsOutAgainAndLosesNothing()
    {
        QFETCH(bool, direct);
        queueAll({"one()", "nested()", "two()"});
        const QByteArray nested = spoolRecord(m_channel, "nested()", QByteArray());
        const QByteArray two = spoolRecord(m_channel, "two()", QByteArray());
        // Killed while a record's listener runs: that record, and all after it, stay.
        {
            Child app(QStringLiteral(SPOOL_NESTER_BIN), {QString::fromLatin1(m_name)});
            QVERIFY(app.waitForLine(QStringLiteral("nested()")));
            if (direct) {
                // Handed out in the loop, with two(); each pass then cuts what was done.
                QCopChannel::send(m_channel, "ping()", QByteArray());
                QCopChannel::send(m_channel, "pong()", QByteArray());
                QVERIFY(app.waitForLine(QStringLiteral("pong()")));
                QCOMPARE(readFile(m_spool), nested + two);
            }
            app.kill();
            QCOMPARE(app.lines().mid(0, 3), (QStringList{"listening", "one()", "nested()"}));
        }
        Child again(QStringLiteral(SPOOL_NESTER_BIN), {QString::fromLatin1(m_name)});
        QVERIFY(again.waitForLine(QStringLiteral("nested()")));
        QCopChannel::send(m_channel, "leave()", QByteArray());
        QVERIFY(again.waitForLine(QStringLiteral("leave()")));
        const QStringList replayed = direct ? QStringList{"nested()", "two()"} : QStringList{"one()", "nested()", "two()"};
        QCOMPARE(again.lines(), QStringList{"listening"} + replayed + QStringList{"leave()"});
        QVERIFY(QTest::qWaitFor([&] { return readFile(m_spool).isEmpty(); }, 10000));
    }

    void aSlotConnectedAfterListenAsGetsWhatWaited()
    {
        queueAll({"one()", "two()"});
        // Its slot is connected once listenAs() has returned.
        Child app(QStringLiteral(SPOOL_NESTER_BIN), {QString::fromLatin1(m_name)});
        QVERIFY(app.waitForLine(QStringLiteral("two()")));
        QCOMPARE(app.lines(), (QStringList{"listening", "one()", "two()"}));
        QVERIFY(QTest::qWaitFor([&] { return readFile(m_spool).isEmpty(); }, 10000));
    }

    void aNestedLoopDuringACutLosesNothingAppendedLater()
    {
        queueAll({"one()", "nested()", "two()"});
        Child app(QStringLiteral(SPOOL_NESTER_BIN), {QString::fromLatin1(m_name)});
        QVERIFY(app.waitForLine(QStringLiteral("nested()")));
        // In the nested loop: a direct message hands out the rest, and a cut of what
        // was done before nested() follows; then records appended, as by a sender that
        // saw no registration, there and once the loop has ended.
        QCopChannel::send(m_channel, "ping()", QByteArray());
        QVERIFY(app.waitForLine(QStringLiteral("ping()")));
        QVERIFY(appendFile(m_spool, spoolRecord(m_channel, "late1()", QByteArray())));
        QVERIFY(app.waitForLine(QStringLiteral("late1()")));
        QCopChannel::send(m_channel, "leave()", QByteArray());
        QVERIFY(app.waitForLine(QStringLiteral("leave()")));
        QVERIFY(appendFile(m_spool, spoolRecord(m_channel, "late2()", QByteArray())));
        QVERIFY(app.waitForLine(QStringLiteral("late2()")));
        QVERIFY(appendFile(m_spool, spoolRecord(m_channel, "late3()", QByteArray())
                                        + spoolRecord(m_channel, "late4()", QByteArray())));
        QVERIFY(app.waitForLine(QStringLiteral("late4()")));
        QCOMPARE(app.lines(), (QStringList{"listening", "one()", "nested()", "two()", "ping()", "late1()", "leave()",
                                           "late2()", "late3()", "late4()"}));
        QVERIFY(QTest::qWaitFor([&] { return readFile(m_spool).isEmpty(); }, 10000));
    }

    void aFileEmptiedAndFilledAgainIsReadFromItsStart()
    {
        queueAll({"nested()"});
        Child app(QStringLiteral(SPOOL_NESTER_BIN), {QString::fromLatin1(m_name)});
        QVERIFY(app.waitForLine(QStringLiteral("nested()")));
        // Emptied and filled anew, longer than before, while what was read is in its listener.
        QVERIFY(rewriteFile(m_spool, spoolRecord(m_channel, "a(QString)", encode(QStringLiteral("longer than nested()")))
                                         + spoolRecord(m_channel, "b()", QByteArray())));
        QVERIFY(app.waitForLine(QStringLiteral("b()")));
        QCopChannel::send(m_channel, "leave()", QByteArray());
        QVERIFY(app.waitForLine(QStringLiteral("leave()")));
        QCOMPARE(app.lines(), (QStringList{"listening", "nested()", "a(QString)", "b()", "leave()"}));
        QVERIFY(QTest::qWaitFor([&] { return readFile(m_spool).isEmpty(); }, 10000));
    }

    void aListenerThatListensOnMoreDuringAReconnectionIsSafe()
    {
        // A bus of its own, to take away and give back under the application.
        PrivateBus bus;
        QVERIFY(bus.start(false));
        const QProcessEnvironment env = bus.environment();
        // As many as fill the list of running receivers to its capacity here: the one
        // more makes it move.
        QStringList names{QString::fromLatin1(m_name)};
        for (int i = 1; i < 6; ++i)
            names << QString::fromLatin1(m_name) + QString::number(i);
        Child app(QStringLiteral(SPOOL_NESTER_BIN), names, env);
        QVERIFY(app.waitForLine(QStringLiteral("listening")));
        const auto send = [&](const QByteArray &channel, const char *message) {
            return run(QStringLiteral(QCOP_BIN), {QStringLiteral("send"), QString::fromLatin1(channel),
                                                  QString::fromLatin1(message)}, env).exitCode == 0;
        };
        // Its loop has run: what its start left for its file's watch is seen to.
        QVERIFY(send(m_channel, "first()"));
        QVERIFY(app.waitForLine(QStringLiteral("first()")));
        QVERIFY(bus.kill());
        // Written while the bus is away and kept open, so that no watch sees it: it is
        // taken when the bus is back, with every receiver's file, and its listener
        // listens on another name meanwhile.
        QFile file(m_spool);
        QVERIFY(file.open(QIODevice::Append | QIODevice::Unbuffered));
        const QByteArray record = spoolRecord(m_channel, "listen()", QByteArray());
        QCOMPARE(file.write(record), record.size());
        QVERIFY(bus.startAgain());
        QVERIFY(app.waitForLine(QStringLiteral("listening late"), 20000));
        file.close();
        const QStringList registered{QStringLiteral("registered"), QString::fromLatin1(m_channel) + "-late"};
        QVERIFY(QTest::qWaitFor([&] { return run(QStringLiteral(QCOP_BIN), registered, env).exitCode == 0; }, 10000));
        QVERIFY(send(m_channel + "-late", "ping()"));
        QVERIFY(app.waitForLine(QStringLiteral("ping()")));
        QCOMPARE(app.lines(), (QStringList{"listening", "first()", "listen()", "listening late", "ping()"}));
        for (int i = 1; i < 6; ++i)
            QFile::remove(m_spool + QString::number(i));
        QFile::remove(m_spool + QStringLiteral("-late"));
    }

    void aListenerThatListensOnMoreWhileTheApplicationEndsIsSafe()
    {
        QStringList names{QString::fromLatin1(m_name)};
        for (int i = 1; i < 6; ++i)
            names << QString::fromLatin1(m_name) + QString::number(i);
        Child app(QStringLiteral(SPOOL_NESTER_BIN), names);
        QVERIFY(app.waitForLine(QStringLiteral("listening")));
        // Asked to quit, and held: what comes meanwhile is handed out as it stops
        // listening, and its listener listens on one name more.
        QCopChannel::send(m_channel, "quitAndHold()", QByteArray());
        QVERIFY(app.waitForLine(QStringLiteral("quitAndHold()")));
        QCopChannel::send(m_channel, "listen()", QByteArray());
        QCopChannel::flush();
        app.process().write("\n");
        QVERIFY(app.finish());
        QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.process().exitCode(), 0);
        QCOMPARE(app.lines(), (QStringList{"listening", "quitAndHold()", "listen()", "listening late"}));
        for (int i = 1; i < 6; ++i)
            QFile::remove(m_spool + QString::number(i));
        QFile::remove(m_spool + QStringLiteral("-late"));
    }

    void warningsAboutAFileAreToldOnceForEachReason()
    {
        auto app = application(m_name);
        // Put there and taken away again and again, as another user may: one warning
        // for as long as the reason stays, one more when it changes.
        const QByteArray planted = m_spool.toLocal8Bit() + ".planted";
        for (const mode_t mode : {mode_t(0620), mode_t(0602)}) {
            for (int i = 0; i < 300; ++i) {
                const int fd = ::open(planted.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                QVERIFY(fd >= 0);
                QCOMPARE(::fchmod(fd, mode), 0);
                QCOMPARE(::write(fd, "x", 1), ssize_t(1));
                ::close(fd);
                QCOMPARE(::rename(planted.constData(), m_spool.toLocal8Bit().constData()), 0);
            }
            printedBeforeMarker(*app, m_channel);
        }
        app->kill();
        const QList<QByteArray> lines = app->process().readAllStandardError().split('\n');
        const qsizetype told = std::count_if(lines.begin(), lines.end(), [this](const QByteArray &line) {
            return line.contains(m_spool.toLocal8Bit() + " is not a spool file to use");
        });
        QVERIFY2(told >= 1 && told <= 2, qPrintable(QString::number(told)));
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

    void oneSendersOrderHoldsAcrossSentAndSpooled()
    {
        auto app = application(m_name);
        // Not reading while a sender sends directly, then spools, as one that saw the
        // bus stall would: what the bus passed on comes first, though the file's watch
        // may wake first.
        QCOMPARE(::kill(pid_t(app->pid()), SIGSTOP), 0);
        const auto resume = qScopeGuard([&] { ::kill(pid_t(app->pid()), SIGCONT); });
        QCOMPARE(sendIdle(m_channel, 1), ZMsg::Sent);
        QVERIFY(appendFile(m_spool, spoolRecord(m_channel, "ReturnToIdle(int)", encode(qint32(2)))));
        QCOMPARE(::kill(pid_t(app->pid()), SIGCONT), 0);
        const QString second = QString::fromLatin1(m_channel) + " ReturnToIdle(int) int:2";
        QVERIFY(app->waitForLine(second));
        QCOMPARE(app->lines().mid(2), (QStringList{QString::fromLatin1(m_channel) + " ReturnToIdle(int) int:1", second}));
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
        QVERIFY(app.waitForLine(QString::fromLatin1(m_channel) + " after()"));
        QVERIFY2(peakMemoryKiB(app.pid()) < 200 * 1024, qPrintable(QString::number(peakMemoryKiB(app.pid()))));
        QCOMPARE(sendIdle(m_channel, 3), ZMsg::Sent);
        QVERIFY(app.waitForLine(QString::fromLatin1(m_channel) + " ReturnToIdle(int) int:3"));
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo(m_spool).size() == 0 || !QFileInfo::exists(m_spool); }, 10000));
    }
};

EZX_TEST_MAIN(TestQCopSpool)
#include "tst_qcopspool.moc"
