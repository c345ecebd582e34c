// SPDX-License-Identifier: MIT
// A bus that goes away and comes back under running programs: each connects again
// by itself, registers its channels again in their order and receives, this test
// process among them.
#include "appchannel.h"
#include "qcopbus.h"
#include "qcopchannel.h"
#include "qcopregistry.h"
#include "qcoptuning.h"
#include "qcopwire.h"
#include "testsupport.h"
#include "ZMsg.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <csignal>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace TestSupport;

namespace {

PrivateBus *g_bus = nullptr;

// What the reconnection hook saw of this process's own channel when it ran.
struct HookRecord
{
    int calls = 0;
    bool ownRegistered = false;
    qsizetype ownReceived = -1;
};
HookRecord g_hook;
QByteArray g_ownChannel;
QSignalSpy *g_ownSpy = nullptr;

void onReconnected()
{
    ++g_hook.calls;
    g_hook.ownRegistered = QCopRegistry::isRegistered(g_ownChannel);
    g_hook.ownReceived = g_ownSpy ? g_ownSpy->count() : -1;
}

// The first line of a relay's log where a connection asked for a channel's name
// without having added the channel's rule before; empty when there is none.
QString nameBeforeRule(const QStringList &log, const QList<QByteArray> &channels)
{
    for (const QByteArray &channel : channels) {
        const QString rule = QLatin1String(" AddMatch ") + QString::fromLatin1(*QCopWire::matchRule(channel));
        const QString name = QLatin1String(" RequestName ") + QString::fromLatin1(QCopWire::registrationName(channel));
        for (qsizetype i = 0; i < log.size(); ++i) {
            if (!log.at(i).endsWith(name))
                continue;
            const QString connection = log.at(i).section(QLatin1Char(' '), 0, 0);
            const bool ruled = std::any_of(log.cbegin(), log.cbegin() + i,
                                           [&](const QString &line) { return line == connection + rule; });
            if (!ruled)
                return log.at(i);
        }
    }
    return QString();
}

} // namespace

class TestBusReturn : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QCopBus::setReconnected(&onReconnected); }

    void everyListenerRegistersAgain_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("killed and started again") << true;
        QTest::newRow("stopped for 1.5 s") << false;
    }
    void everyListenerRegistersAgain()
    {
        QFETCH(bool, killed);
        const QByteArray tag = QByteArray::number(::getpid()) + (killed ? "k" : "s");
        const QByteArray name = "ret" + tag;
        Child app(QStringLiteral(EXAMPLE_BIN), {QStringLiteral("--name"), QString::fromLatin1(name)});
        QCOMPARE(app.lines(2).size(), 2);
        const QByteArray named = AppChannel::ofName(name);
        const QByteArray listened = "Test/return/" + tag;
        auto listening = listener({listened});
        g_ownChannel = "Test/own/" + tag;
        QCopChannel own(g_ownChannel);
        QSignalSpy ownSpy(&own, &QCopChannel::received);
        g_ownSpy = &ownSpy;
        const auto forget = qScopeGuard([] { g_ownSpy = nullptr; });
        const QList<QByteArray> channels{appChannel(app.pid()), named, listened};
        for (const QByteArray &channel : channels)
            QVERIFY(waitRegistered(channel));
        g_hook = {};

        QElapsedTimer clock;
        clock.start();
        if (killed) {
            QVERIFY(g_bus->restart());
        } else {
            QCOMPARE(::kill(g_bus->pid(), SIGSTOP), 0);
            QTest::qWait(1500);
            // A call while it sleeps: this process gives the bus up, and takes it back.
            QVERIFY(!QCopRegistry::isRegistered(listened));
            // Queued meanwhile: the running receiver takes it from its file, once.
            ZMsg queued(named, "queued(int)");
            queued << qint32(4);
            queued.send();
            QCOMPARE(queued.outcome(), ZMsg::Spooled);
            QCOMPARE(::kill(g_bus->pid(), SIGCONT), 0);
            clock.restart();
        }
        for (const QByteArray &channel : channels)
            QVERIFY2(QTest::qWaitFor([&] { return QCopRegistry::isRegistered(channel); }, 10000), channel.constData());
        QVERIFY(QTest::qWaitFor([] { return QCopChannel::isRegistered(g_ownChannel); }, 10000));
        qInfo("every channel registered again %lld ms after the bus came back", clock.elapsed());

        QCOMPARE(g_hook.calls, 1);
        QVERIFY2(g_hook.ownRegistered, "the hook runs once the channels are registered again");
        QCOMPARE(g_hook.ownReceived, 0);
        QVERIFY(QCopChannel::send(listened, "after(int)", encode(qint32(1))));
        QCOMPARE(printedBeforeMarker(*listening, listened), QStringList{QString::fromLatin1(listened) + " after(int) int:1"});
        QVERIFY(QCopChannel::send(appChannel(app.pid()), "after(int)", encode(qint32(2))));
        QVERIFY(QCopChannel::send(named, "after(int)", encode(qint32(3))));
        QStringList expected{QString::fromLatin1(appChannel(app.pid())) + " after(int) int:2",
                             QString::fromLatin1(named) + " after(int) int:3"};
        if (!killed)
            expected.prepend(QString::fromLatin1(named) + " queued(int) int:4");
        QCOMPARE(printedBeforeMarker(app, named).mid(2), expected);
        QVERIFY(QCopChannel::send(g_ownChannel, "after()"));
        QVERIFY(ownSpy.wait(10000));
        QCOMPARE(ownSpy.count(), 1);
    }

    void registrationCutByTheBusIsTakenUpAgain_data()
    {
        QTest::addColumn<bool>("application");
        QTest::addColumn<QStringList>("hangUps");
        const struct
        {
            const char *name;
            QStringList hangUps;
        } cuts[] = {
            {"nothing cut", {}},
            {"first AddMatch", {QStringLiteral("AddMatch@1")}},
            {"first RequestName", {QStringLiteral("RequestName@1")}},
            {"first AddMatch, and again in the reconnection", {QStringLiteral("AddMatch@1"), QStringLiteral("AddMatch@2")}},
            {"a later registration's RequestName", {QStringLiteral("RequestName@2")}},
            {"a later registration, right after its marker", {QStringLiteral("Ping@1+")}},
            {"a later registration, before its queue is asked for", {QStringLiteral("ListQueuedOwners@1~")}},
            {"a later registration, before its rule's answer is read", {QStringLiteral("AddMatch@2-")}},
        };
        for (const bool application : {false, true}) {
            for (const auto &cut : cuts)
                QTest::addRow("%s, %s", application ? "application" : "qcop listen", cut.name) << application << cut.hangUps;
        }
    }
    void registrationCutByTheBusIsTakenUpAgain()
    {
        // The relay hangs up on a program in the middle of its first registration, or
        // of a later one: the program connects again, registers everything, receives.
        QFETCH(bool, application);
        QFETCH(QStringList, hangUps);
        BusRelay relay(g_bus->address(), hangUps);
        QVERIFY(relay.isRelaying());
        static int serial = 0;
        const QByteArray tag = QByteArray::number(::getpid()) + '_' + QByteArray::number(++serial);
        std::unique_ptr<Child> program;
        QList<QByteArray> channels;
        if (application) {
            const QByteArray name = "cut" + tag;
            program = std::make_unique<Child>(QStringLiteral(EXAMPLE_BIN),
                                              QStringList{QStringLiteral("--name"), QString::fromLatin1(name)},
                                              relay.environment());
            QCOMPARE(program->lines(2).size(), 2);
            channels = {appChannel(program->pid()), AppChannel::ofName(name)};
        } else {
            channels = {"Test/cut/" + tag + "/first", "Test/cut/" + tag + "/later"};
            program = std::make_unique<Child>(
                QStringLiteral(QCOP_BIN),
                QStringList{QStringLiteral("listen"), QString::fromLatin1(channels[0]), QString::fromLatin1(channels[1])},
                relay.environment());
        }
        // Asked for again after the last hang-up, which took what it held before: the
        // bus has long seen that connection go by then.
        const auto hungUp = [&relay] { return relay.log(0, 0).filter(QStringLiteral(" hung up at ")).size(); };
        QVERIFY(QTest::qWaitFor([&] { return hungUp() == hangUps.size(); }, 10000));
        const auto askedAgain = [&relay](const QByteArray &channel) {
            const QStringList log = relay.log(0, 0);
            const qsizetype last = log.lastIndexOf(QRegularExpression(QStringLiteral(" hung up at ")));
            const QString request = QLatin1String(" RequestName ") + QString::fromLatin1(QCopWire::registrationName(channel));
            return !log.mid(last + 1).filter(request).isEmpty();
        };
        for (const QByteArray &channel : channels) {
            QVERIFY2(QTest::qWaitFor([&] { return askedAgain(channel); }, 10000), channel.constData());
            QVERIFY2(waitRegistered(channel), channel.constData());
        }
        QStringList expected;
        for (qint32 i = 0; i < channels.size(); ++i) {
            QVERIFY(QCopChannel::send(channels[i], "direct(int)", encode(i)));
            expected << QString::fromLatin1(channels[i]) + QStringLiteral(" direct(int) int:%1").arg(i);
        }
        QCOMPARE(printedBeforeMarker(*program, channels.last()).mid(application ? 2 : 0), expected);

        const QStringList log = relay.log();
        QCOMPARE(hungUp(), hangUps.size());
        QCOMPARE(nameBeforeRule(log, channels), QString());
        const QByteArray err = program->process().readAllStandardError();
        QVERIFY2(!err.contains("refused") && !err.contains("unanswered"), err.constData());
        if (!hangUps.isEmpty()) {
            QVERIFY2(err.contains("the session bus went away"), err.constData());
            QVERIFY2(err.contains("the session bus is back; 2 registrations taken up again\n"), err.constData());
        }
        if (application) {
            QVERIFY(QCopChannel::send(channels.last(), "quickQuit()"));
            QVERIFY(program->finish());
            QCOMPARE(program->process().exitCode(), 0);
        }
    }

    void reconnectionTriesEveryTwoSecondsAtMost()
    {
        // Through the relay each attempt to connect shows, and the bus comes back
        // right after one: the next follows at most the longest pause later.
        BusRelay relay(g_bus->address());
        QVERIFY(relay.isRelaying());
        const QByteArray channel = "Test/backoff/" + QByteArray::number(::getpid());
        Child program(QStringLiteral(QCOP_BIN), {QStringLiteral("listen"), QString::fromLatin1(channel)},
                      relay.environment());
        QVERIFY(waitRegistered(channel));
        QVERIFY(g_bus->kill());
        QTest::qWait(8000);
        const int attempts = int(relay.log().size());
        QVERIFY(relay.log(attempts + 1, 5000).value(attempts).endsWith(QLatin1String(" no bus")));
        QVERIFY(g_bus->startAgain());
        QElapsedTimer clock;
        clock.start();
        const QString name = QLatin1String(" RequestName ") + QString::fromLatin1(QCopWire::registrationName(channel));
        QVERIFY(QTest::qWaitFor([&] { return !relay.log(0, 0).mid(attempts).filter(name).isEmpty(); }, 10000));
        qInfo("registered again %lld ms after the bus came back", clock.elapsed());
        using namespace std::chrono_literals;
        QVERIFY2(clock.elapsed() < (QCopTuning::kLongestRetryInterval + 500ms).count(),
                 "tries again at least every longest interval");
        QVERIFY(waitRegistered(channel));
    }

    void busGivenUpOffTheMainThreadComesBack()
    {
        // A call on another thread finds the bus hung and gives it up: the loop's
        // watch on the socket ends on the loop's thread, with no complaint from Qt,
        // and the connection is made again from there as ever.
        QTest::failOnWarning(QRegularExpression(QStringLiteral("QSocketNotifier")));
        g_ownChannel = "Test/thread/" + QByteArray::number(::getpid());
        QCopChannel own(g_ownChannel);
        QVERIFY(QCopRegistry::isRegistered(g_ownChannel));
        g_hook = {};
        QCOMPARE(::kill(g_bus->pid(), SIGSTOP), 0);
        bool answered = true;
        std::thread asker([&answered] { answered = QCopRegistry::isRegistered(g_ownChannel); });
        asker.join();
        QVERIFY(!answered);
        QCOMPARE(::kill(g_bus->pid(), SIGCONT), 0);
        QVERIFY(QTest::qWaitFor([] { return g_hook.calls == 1; }, 10000));
        QVERIFY(QCopRegistry::isRegistered(g_ownChannel));
    }

    void attemptWithoutWelcomeSaysWhy()
    {
        // A stopped daemon's socket still takes connections, and never welcomes them:
        // each attempt ends at the welcome deadline, which the health names.
        g_ownChannel = "Test/welcome/" + QByteArray::number(::getpid());
        QCopChannel own(g_ownChannel);
        QVERIFY(QCopRegistry::isRegistered(g_ownChannel));
        g_hook = {};
        QCOMPARE(::kill(g_bus->pid(), SIGSTOP), 0);
        const auto resume = qScopeGuard([] { ::kill(g_bus->pid(), SIGCONT); });
        QVERIFY(!QCopRegistry::isRegistered(g_ownChannel));
        const QByteArray why = "no welcome within " + QCopTuning::text(QCopTuning::kWelcomeDeadline);
        // The first NoAnswer is the call's, which has no reason; then the attempts'.
        const auto attemptFailed = [] {
            const QCopBus::BusHealth health = QCopBus::health();
            return health.fault == QCopBus::BusFault::NoAnswer && !health.reason.isEmpty();
        };
        QVERIFY(QTest::qWaitFor(attemptFailed, 10000));
        QCOMPARE(QCopBus::health().reason, why);
        QCOMPARE(::kill(g_bus->pid(), SIGCONT), 0);
        QVERIFY(QTest::qWaitFor([] { return g_hook.calls == 1; }, 10000));
        QVERIFY(QCopRegistry::isRegistered(g_ownChannel));
    }

    void applicationStartedWithoutABusRegistersWhenItComes()
    {
        PrivateBus later;
        QVERIFY(later.start(false));
        QVERIFY(later.kill());
        const QProcessEnvironment env = later.environment();
        const QByteArray name = "later" + QByteArray::number(::getpid());
        Child app(QStringLiteral(EXAMPLE_BIN), {QStringLiteral("--name"), QString::fromLatin1(name)}, env);
        QCOMPARE(app.lines(2).size(), 2);
        QVERIFY(app.process().readAllStandardError().contains("no session bus"));
        QVERIFY(later.startAgain());
        const QByteArray named = AppChannel::ofName(name);
        for (const QByteArray &channel : {appChannel(app.pid()), named}) {
            const QStringList asked{QStringLiteral("registered"), QString::fromLatin1(channel)};
            QVERIFY2(QTest::qWaitFor([&] { return run(QStringLiteral(QCOP_BIN), asked, env).exitCode == 0; }, 10000),
                     channel.constData());
        }
        const Run sent = run(QStringLiteral(QCOP_BIN), {QStringLiteral("send"), QString::fromLatin1(named),
                                                        QStringLiteral("hello(int)"), QStringLiteral("int:4")}, env);
        QCOMPARE(sent.exitCode, 0);
        QVERIFY(app.waitForLine(QString::fromLatin1(named) + QStringLiteral(" hello(int) int:4")));
    }
};

int main(int argc, char **argv)
{
    PrivateBus bus;
    if (!bus.start())
        return 1;
    g_bus = &bus;
    ZApplication app(argc, argv);
    TestBusReturn test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_busreturn.moc"
