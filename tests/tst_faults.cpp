// SPDX-License-Identifier: MIT
// Load, faults and bad input: many senders at once, listeners that die, a bus
// that goes away, and programs given what they cannot use.
#include "appchannel.h"
#include "ZMsg.h"
#include "qcopchannel.h"
#include "qcopspoolfile.h"
#include "testsupport.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// A socket that takes each connection and closes it at once, before any greeting:
// a bus that will not have the caller. Serves until stopped or half a minute is up.
class SlammingDoor
{
public:
    explicit SlammingDoor(const QByteArray &path)
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.constData(), sizeof address.sun_path - 1);
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_fd, 8) != 0 || ::pipe2(m_stop, O_CLOEXEC) != 0)
            return;
        m_thread = std::thread([this] { serve(); });
    }
    ~SlammingDoor()
    {
        if (m_thread.joinable()) {
            [[maybe_unused]] const ssize_t written = ::write(m_stop[1], "x", 1);
            m_thread.join();
        }
        for (const int fd : {m_fd, m_stop[0], m_stop[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    bool isValid() const { return m_thread.joinable(); }

private:
    void serve()
    {
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(fds, 2, int(deadline.remainingTime())) <= 0 || fds[1].revents)
                return;
            const int taken = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (taken >= 0)
                ::close(taken);
        }
    }

    int m_fd = -1;
    int m_stop[2] = {-1, -1};
    std::thread m_thread;
};

// The bus a row of busHealthNamesTheFault points the program at, made in dir from a
// daemon of its own, running.
struct FaultyBus
{
    PrivateBus *daemon;
    QProcessEnvironment environment;
    std::unique_ptr<SlammingDoor> slamming;
    bool stopped = false;

    void pointAt(const QString &address) { environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address); }
};
using MakeFaultyBus = void (*)(FaultyBus *bus, const QString &dir);

void leaveRunning(FaultyBus *, const QString &)
{
}

void pointAtNothing(FaultyBus *bus, const QString &dir)
{
    bus->pointAt(QStringLiteral("unix:path=") + dir + QStringLiteral("/none"));
}

void stopTheDaemon(FaultyBus *bus, const QString &)
{
    QCOMPARE(::kill(bus->daemon->pid(), SIGSTOP), 0);
    bus->stopped = true;
}

void pointAtASlammingDoor(FaultyBus *bus, const QString &dir)
{
    const QString door = dir + QStringLiteral("/door");
    QFile::remove(door);
    bus->slamming = std::make_unique<SlammingDoor>(QFile::encodeName(door));
    QVERIFY(bus->slamming->isValid());
    bus->pointAt(QStringLiteral("unix:path=") + door);
}

} // namespace

Q_DECLARE_METATYPE(MakeFaultyBus)

class TestFaults : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Launchers run as another user write their logs here.
        QVERIFY(QFile::setPermissions(m_dir.path(), kAnyoneWrites));
    }

    void concurrentSendersLeaveOnlyWholeRecords()
    {
        const int senders = 16;
        const int each = 50;
        const QByteArray channel = AppChannel::ofName("flood" + QByteArray::number(::getpid()));
        const QString spool = QString::fromLatin1(QCopSpoolFile::pathFor(channel));
        QFile::remove(spool);
        std::vector<std::unique_ptr<Child>> flood;
        for (int i = 0; i < senders; ++i)
            flood.push_back(std::make_unique<Child>(QStringLiteral(SPOOL_FLOOD_BIN),
                                                    QStringList{QString::fromLatin1(channel), QString::number(i), QString::number(each)}));
        for (auto &sender : flood)
            sender->process().write("go\n");
        for (auto &sender : flood) {
            QVERIFY(sender->finish(60000));
            QCOMPARE(sender->process().exitCode(), 0);
        }

        const SpoolContents contents = readSpool(readFile(spool));
        QVERIFY2(contents.error.isEmpty(), qPrintable(contents.error));
        QVERIFY(!contents.records.isEmpty());
        QVERIFY(contents.records.size() <= senders * each);
        QList<qint32> lastSeen(senders, -1);
        for (const QCopSpool::Record &record : contents.records) {
            QCOMPARE(record.channel, channel);
            QCOMPARE(record.message, QByteArray("flood(int,int)"));
            QDataStream in(record.data);
            qint32 sender = -1, sequence = -1;
            in >> sender >> sequence;
            QVERIFY(in.atEnd() && sender >= 0 && sender < senders);
            QVERIFY2(sequence > lastSeen[sender], "one sender's records keep their order");
            lastSeen[sender] = sequence;
        }
        const Run printed = run(QStringLiteral(QCOP_BIN), {QStringLiteral("spool"), spool});
        QCOMPARE(printed.exitCode, 0);
        QCOMPARE(printed.out.count('\n'), contents.records.size());
        qInfo("%lld of %d records kept; the rest met a busy lock", qlonglong(contents.records.size()), senders * each);
        QFile::remove(spool);
    }

    void killedListenerLeavesTheOthersReceiving()
    {
        const QByteArray channel = "Test/fault/" + QByteArray::number(::getpid());
        auto first = listener({channel});
        auto doomed = listener({channel});
        auto third = listener({channel});
        const int count = 100;
        for (qint32 i = 0; i < count; ++i) {
            if (i == count / 2) {
                ::kill(pid_t(doomed->pid()), SIGKILL);
                doomed->finish();
                QVERIFY(QCopChannel::isRegistered(channel));
            }
            QCopChannel::send(channel, "n(int)", encode(i));
        }
        for (Child *survivor : {first.get(), third.get()}) {
            const QStringList got = survivor->lines(count);
            QCOMPARE(got.size(), count);
            QCOMPARE(got.last(), QString::fromLatin1(channel) + QStringLiteral(" n(int) int:%1").arg(count - 1));
        }
        first->kill();
        third->kill();
        QVERIFY(waitRegistered(channel, false, 2000));
    }

    void busGoingAwayBreaksNothing()
    {
        PrivateBus doomedBus;
        QVERIFY(doomedBus.start(false));
        const QProcessEnvironment env = doomedBus.environment();
        RecordingBusybox busybox;
        QVERIFY(busybox.create(m_dir.filePath(QStringLiteral("busgone-bin")), m_dir.filePath(QStringLiteral("busgone.log"))));
        ChildOptions options;
        options.environment = busybox.environment(env);
        options.loopProbe = true;
        // The script holds the launcher in its start-up until the bus has gone, or for
        // half a minute should this test give up before it opens the gate.
        const QString gate = m_dir.filePath(QStringLiteral("busgone.gate"));
        QCOMPARE(::mkfifo(QFile::encodeName(gate).constData(), S_IRUSR | S_IWUSR), 0);
        const QString program = m_dir.filePath(QStringLiteral("busgone"));
        QVERIFY(QDir().mkpath(program));
        QVERIFY(QFile::link(QStringLiteral(VELMARON_BIN), program + QStringLiteral("/launch")));
        QVERIFY(writeFile(program + QStringLiteral("/run.sh"),
                          busybox.recordCommand("started") + "timeout 30 sh -c 'read go < \"$0\"' " + shellQuoted(gate)
                              + '\n' + busybox.recordCommand("ended")));

        Child app(QStringLiteral(EXAMPLE_BIN), {}, options);
        QVERIFY(!app.lines(1).isEmpty());
        Child launcher(program + QStringLiteral("/launch"), {}, options);
        QVERIFY(QTest::qWaitFor([&] { return busybox.log().contains("started"); }, 10000));
        doomedBus.stop();
        // Read and write, so that opening waits for no reader; the line stays until read.
        QFile opener(gate);
        QVERIFY(opener.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
        QCOMPARE(opener.write("go\n"), 3);

        QVERIFY(busybox.waitForLines(3));
        QCOMPARE(busybox.logLines(), (QStringList{"started", "ended", "busybox killall davoduv"}));
        QVERIFY2(launcher.loopRoundTrip(), "the launcher runs its loop");
        QVERIFY2(app.loopRoundTrip(), "the application runs its loop");
        QCOMPARE(launcher.process().state(), QProcess::Running);
        QCOMPARE(app.process().state(), QProcess::Running);

        // With the bus gone, sending drops the message, says so, and nothing is registered.
        const Run sent = run(QStringLiteral(QCOP_BIN), {QStringLiteral("send"), QString::fromLatin1(appChannel(app.pid())),
                                                        QStringLiteral("raise()")}, env, 10000);
        QCOMPARE(sent.exitCode, 1);
        QCOMPARE(run(QStringLiteral(QCOP_BIN), {QStringLiteral("registered"), QStringLiteral("EZX/System")}, env, 10000).exitCode, 1);
        QVERIFY(launcher.loopRoundTrip());
        QVERIFY(app.loopRoundTrip());
        QCOMPARE(launcher.process().state(), QProcess::Running);
        QCOMPARE(app.process().state(), QProcess::Running);
    }

    void busHealthNamesTheFault_data()
    {
        QTest::addColumn<MakeFaultyBus>("make");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QByteArray>("ending"); // of what it prints, where that names the fault too
        QTest::addColumn<bool>("warns");
        QTest::newRow("running") << &leaveRunning << QByteArray("none ") << QByteArray() << false;
        QTest::newRow("nothing at the address") << &pointAtNothing << QByteArray("no-bus unix:path=")
                                                << QByteArray("/none: No such file or directory\n") << true;
        QTest::newRow("stopped") << &stopTheDaemon << QByteArray("no-answer ") << QByteArray() << true;
        QTest::newRow("closing every connection") << &pointAtASlammingDoor << QByteArray("refused ") << QByteArray()
                                                  << true;
    }
    void busHealthNamesTheFault()
    {
        QFETCH(MakeFaultyBus, make);
        QFETCH(QByteArray, expected);
        QFETCH(QByteArray, ending);
        QFETCH(bool, warns);
        PrivateBus daemon;
        QVERIFY(daemon.start(false));
        FaultyBus bus{&daemon, daemon.environment(), {}, false};
        make(&bus, m_dir.path());
        if (QTest::currentTestFailed())
            return;
        const Run asked = run(QStringLiteral(BUS_HEALTH_BIN), {}, bus.environment, 10000);
        if (bus.stopped)
            ::kill(daemon.pid(), SIGCONT);
        QCOMPARE(asked.exitCode, 0);
        QVERIFY2(asked.out.startsWith(expected), asked.out.constData());
        QVERIFY2(asked.out.endsWith(ending), asked.out.constData());
        QCOMPARE(asked.err.isEmpty(), !warns);
    }

    void launcherIgnoresArgumentsAndUnreadableScripts()
    {
        EZX_REQUIRE_ROOT("run the launcher as another user");
        RecordingBusybox busybox;
        QVERIFY(busybox.create(m_dir.filePath(QStringLiteral("bin")), m_dir.filePath(QStringLiteral("unreadable.log")),
                               kAnyoneRuns));
        const QString program = m_dir.filePath(QStringLiteral("locked"));
        QVERIFY(QDir().mkpath(program));
        QVERIFY(QFile::setPermissions(program, kAnyoneRuns));
        QVERIFY(QFile::link(QStringLiteral(VELMARON_BIN), program + QStringLiteral("/launch")));
        QVERIFY(writeFile(program + QStringLiteral("/run.sh"), busybox.recordCommand("ran"), kOwnerReads));

        ChildOptions options;
        options.environment = busybox.environment();
        options.loopProbe = true;
        Child launcher(QStringLiteral(AS_USER_BIN), {QStringLiteral("--ids"), QStringLiteral("2000"), QStringLiteral("233"),
                                                     program + QStringLiteral("/launch"), QStringLiteral("--bogus"),
                                                     QStringLiteral("-platform")},
                       options);
        QVERIFY(busybox.waitForLines(1, 10000));
        // Start-up is over once its loop answers: nothing more will be recorded.
        QVERIFY2(launcher.loopRoundTrip(), "it runs its loop");
        QCOMPARE(busybox.log(), QByteArray("busybox killall davoduv\n"));
        QVERIFY2(launcher.process().readAllStandardError().contains("run.sh"), "the shell says why the script did not run");
        QCOMPARE(launcher.process().state(), QProcess::Running);
    }

    void unreadableSpoolFileIsRefused()
    {
        EZX_REQUIRE_ROOT("read as another user");
        const QString spool = m_dir.filePath(QStringLiteral("secret-spool"));
        QVERIFY(writeFile(spool, spoolRecord("EZX/Application/kvm", "raise()", QByteArray()), kOwnerReads));
        const Run ran = run(QStringLiteral(AS_USER_BIN), {QStringLiteral("--ids"), QStringLiteral("2000"), QStringLiteral("233"),
                                                         QStringLiteral(QCOP_BIN), QStringLiteral("spool"), spool});
        QCOMPARE(ran.exitCode, 1);
        // Another user's file is none a receiver would take: not even opened.
        QVERIFY2(ran.err.endsWith(": a receiver would refuse it: owned by root\n") && ran.err.count('\n') == 1, ran.err.constData());
    }
};

EZX_TEST_MAIN(TestFaults)
#include "tst_faults.moc"
