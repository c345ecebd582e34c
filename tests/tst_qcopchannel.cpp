// SPDX-License-Identifier: MIT
#include "qcopchannel.h"
#include "qcoptoolbus.h"
#include "qcopwire.h"
#include "testsupport.h"

#include <QSignalSpy>
#include <csignal>
#include <memory>
#include <unistd.h>

using namespace TestSupport;

namespace {

QByteArray uniqueChannel(const char *tag)
{
    static int serial = 0;
    return "Test/" + QByteArray(tag) + '/' + QByteArray::number(::getpid()) + '/' + QByteArray::number(++serial);
}

QProcessEnvironment noBusEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
    return env;
}

// The signatures a listener's spy recorded.
QList<QByteArray> messages(const QSignalSpy &spy)
{
    QList<QByteArray> out;
    for (const QList<QVariant> &one : spy)
        out << one.at(0).toByteArray();
    return out;
}

} // namespace

class TestQCopChannel : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void registrationName_data()
    {
        QTest::addColumn<QByteArray>("channel");
        QTest::addColumn<QString>("name");
        QTest::newRow("pid") << QByteArray("EZX/Application/812") << "org.qcop.Channel.cEZX_2fApplication_2f812";
        QTest::newRow("system") << QByteArray("EZX/System") << "org.qcop.Channel.cEZX_2fSystem";
        QTest::newRow("empty") << QByteArray("") << "org.qcop.Channel.c";
        QTest::newRow("punctuation") << QByteArray("a.b-c_d") << "org.qcop.Channel.ca_2eb_2dc_5fd";
        QTest::newRow("latin1") << QByteArray("caf\xe9 ") << "org.qcop.Channel.ccaf_e9_20";
    }
    void registrationName()
    {
        QFETCH(QByteArray, channel);
        QFETCH(QString, name);
        QCOMPARE(QCopChannel::registrationName(channel), name);
        // One-to-one: the name gives the channel back.
        QCOMPARE(QCopWire::channelOf(name.toLatin1()), std::optional<QByteArray>(channel));
    }

    void namesNoChannelHasAreNotTakenForOne_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("another service") << QByteArray("org.freedesktop.DBus");
        QTest::newRow("a unique name") << QByteArray(":1.42");
        QTest::newRow("upper-case hex") << QByteArray("org.qcop.Channel.cEZX_2FSystem");
        QTest::newRow("a plain byte escaped") << QByteArray("org.qcop.Channel.c_41");
        QTest::newRow("a cut escape") << QByteArray("org.qcop.Channel.cEZX_2");
        QTest::newRow("not hex") << QByteArray("org.qcop.Channel.cEZX_zz");
    }
    void namesNoChannelHasAreNotTakenForOne()
    {
        QFETCH(QByteArray, name);
        QCOMPARE(QCopWire::channelOf(name), std::nullopt);
    }

    void registrationFollowsListenersInThisProcess()
    {
        const QByteArray channel = uniqueChannel("local");
        QVERIFY(!QCopChannel::isRegistered(channel));
        auto *first = new QCopChannel(channel);
        auto *second = new QCopChannel(channel);
        QVERIFY(QCopChannel::isRegistered(channel));
        QCOMPARE(run(QStringLiteral(QCOP_BIN), {QStringLiteral("registered"), QString::fromLatin1(channel)}).exitCode, 0);
        delete first;
        QVERIFY2(QCopChannel::isRegistered(channel), "the second listener still holds the channel");
        delete second;
        QVERIFY(!QCopChannel::isRegistered(channel));
        QCOMPARE(run(QStringLiteral(QCOP_BIN), {QStringLiteral("registered"), QString::fromLatin1(channel)}).exitCode, 4);
    }

    void killedListenerLeavesNothingBehind()
    {
        const QByteArray channel = uniqueChannel("killed");
        auto doomed = listener({channel});
        auto survivor = listener({channel});
        QVERIFY(QCopChannel::isRegistered(channel));
        ::kill(pid_t(doomed->pid()), SIGKILL);
        doomed->finish();
        QVERIFY2(QCopChannel::isRegistered(channel), "the survivor still listens");
        QCopChannel::send(channel, "after()", QByteArray());
        QCOMPARE(survivor->lines(1), QStringList{QString::fromLatin1(channel) + " after()"});
        survivor->kill();
        QVERIFY(waitRegistered(channel, false, 2000));
    }

    void messagesArriveInOrderAcrossProcesses()
    {
        const QByteArray channel = uniqueChannel("order");
        auto child = listener({channel});
        const int count = 300;
        for (qint32 i = 0; i < count; ++i)
            QCopChannel::send(channel, "n(int)", encode(i));
        const QStringList got = child->lines(count);
        QCOMPARE(got.size(), count);
        for (int i = 0; i < count; ++i)
            QCOMPARE(got.at(i), QString::fromLatin1(channel) + QStringLiteral(" n(int) int:%1").arg(i));
    }

    void everyLocalListenerReceivesEachMessageOnce()
    {
        const QByteArray channel = uniqueChannel("fanout");
        QCopChannel a(channel), b(channel), other(uniqueChannel("other"));
        QSignalSpy spyA(&a, &QCopChannel::received), spyB(&b, &QCopChannel::received),
            spyOther(&other, &QCopChannel::received);
        QCopChannel::send(channel, "hello(QString)", QByteArray::fromHex("00000002004a"));
        // A second copy would come before the markers, sent behind it on both channels.
        QCopChannel::send(channel, "marker()");
        QCopChannel::send(other.channel(), "marker()");
        QVERIFY(QTest::qWaitFor([&] {
            return messages(spyA).contains("marker()") && messages(spyB).contains("marker()")
                && messages(spyOther).contains("marker()");
        }, 5000));
        QCOMPARE(messages(spyA), (QList<QByteArray>{"hello(QString)", "marker()"}));
        QCOMPARE(messages(spyB), (QList<QByteArray>{"hello(QString)", "marker()"}));
        QCOMPARE(messages(spyOther), QList<QByteArray>{"marker()"});
        QCOMPARE(spyA.at(0).at(1).toByteArray(), QByteArray::fromHex("00000002004a"));
    }

    void messageSentJustBeforeExitArrives()
    {
        const QByteArray channel = uniqueChannel("exit");
        QCopChannel here(channel);
        QSignalSpy spy(&here, &QCopChannel::received);
        for (int i = 0; i < 5; ++i) {
            const Run sent = run(QStringLiteral(QCOP_BIN),
                                 {QStringLiteral("send"), QString::fromLatin1(channel), QStringLiteral("last(int)"),
                                  QStringLiteral("int:%1").arg(i)});
            QCOMPARE(sent.exitCode, 0);
        }
        QVERIFY(QTest::qWaitFor([&] { return spy.size() == 5; }, 5000));
        QCOMPARE(spy.at(4).at(1).toByteArray(), QByteArray::fromHex("00000004"));
    }

    void genericPeerSendsAndSeesRegistration()
    {
        const QByteArray channel = uniqueChannel("peer");
        QCopChannel here(channel);
        QSignalSpy spy(&here, &QCopChannel::received);
        const Run sent = run(QStringLiteral("dbus-send"),
                             {QStringLiteral("--session"), QStringLiteral("--type=signal"),
                              QStringLiteral("/org/qcop/Channel"), QStringLiteral("org.qcop.Channel.Message"),
                              QStringLiteral("string:") + QString::fromLatin1(channel),
                              QStringLiteral("string:ReturnToIdle(int)"),
                              QStringLiteral("array:byte:0xff,0xff,0xec,0x78")});
        QCOMPARE(sent.exitCode, 0);
        QVERIFY(QTest::qWaitFor([&] { return spy.size() == 1; }, 5000));
        QCOMPARE(spy.at(0).at(0).toByteArray(), QByteArray("ReturnToIdle(int)"));
        QCOMPARE(spy.at(0).at(1).toByteArray(), QByteArray::fromHex("ffffec78"));

        const Run asked = run(QStringLiteral("gdbus"),
                              {QStringLiteral("call"), QStringLiteral("--session"),
                               QStringLiteral("--dest"), QStringLiteral("org.freedesktop.DBus"),
                               QStringLiteral("--object-path"), QStringLiteral("/org/freedesktop/DBus"),
                               QStringLiteral("--method"), QStringLiteral("org.freedesktop.DBus.NameHasOwner"),
                               QCopChannel::registrationName(channel)});
        QCOMPARE(asked.exitCode, 0);
        QCOMPARE(asked.out.trimmed(), QByteArray("(true,)"));
    }

    void sendLocallyStaysInThisProcess()
    {
        const QByteArray channel = uniqueChannel("locally");
        auto child = listener({channel});
        QCopChannel here(channel);
        QSignalSpy spy(&here, &QCopChannel::received);
        QCopChannel::sendLocally(channel, "mine()", QByteArray());
        QCOMPARE(spy.size(), 1); // handed over before sendLocally returns
        QCOMPARE(printedBeforeMarker(*child, channel), QStringList());
        // Nor later, from anything it left queued here.
        QCoreApplication::processEvents();
        QCOMPARE(printedBeforeMarker(*child, channel), QStringList());
    }

    void listenerMayDeleteItselfWhileHandling()
    {
        const QByteArray channel = uniqueChannel("selfdelete");
        auto *first = new QCopChannel(channel);
        QCopChannel second(channel);
        QSignalSpy spy(&second, &QCopChannel::received);
        connect(first, &QCopChannel::received, first, [first] { delete first; });
        QCopChannel::sendLocally(channel, "bye()", QByteArray());
        QCOMPARE(spy.size(), 1);
        QVERIFY(QCopChannel::isRegistered(channel));
    }

    void overlongChannelCannotRegister_data()
    {
        // The registration name is the prefix and the channel, which needs no escapes.
        const qsizetype prefix = qsizetype(sizeof QCopWire::namePrefix) - 1;
        QTest::addColumn<qsizetype>("length");
        QTest::addColumn<bool>("registers");
        QTest::newRow("a name of 255 characters") << 255 - prefix << true;
        QTest::newRow("a name of 256 characters") << 256 - prefix << false;
        QTest::newRow("a channel of 300 characters") << qsizetype(300) << false;
    }
    void overlongChannelCannotRegister()
    {
        QFETCH(qsizetype, length);
        QFETCH(bool, registers);
        const QByteArray channel(length, 'x');
        if (!registers)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("too long to register"));
        QCopChannel here(channel);
        QCOMPARE(QCopChannel::isRegistered(channel), registers);
        const QStringList asked{QStringLiteral("registered"), QString::fromLatin1(channel)};
        QCOMPARE(run(QStringLiteral(QCOP_BIN), asked).exitCode, registers ? 0 : 4);
        // Registered or not, it receives: from its own process, and over the bus.
        QSignalSpy spy(&here, &QCopChannel::received);
        QCopChannel::sendLocally(channel, "still()", QByteArray());
        QCOMPARE(spy.size(), 1);
        QVERIFY(QCopChannel::send(channel, "overTheBus()"));
        QVERIFY(spy.wait(10000));
        QCOMPARE(messages(spy), (QList<QByteArray>{"still()", "overTheBus()"}));
    }

    void secondInTheQueueHoldsItsPlaceAndGivesItUp_data()
    {
        QTest::addColumn<bool>("first");
        QTest::newRow("a process's first registration") << true;
        QTest::newRow("a later registration") << false;
    }
    void secondInTheQueueHoldsItsPlaceAndGivesItUp()
    {
        // Second in the name's queue is registered, not refused; and a listener that
        // stops gives its place up, so that the owner's leaving leaves nobody there.
        QFETCH(bool, first);
        QTest::failOnWarning(QRegularExpression(QStringLiteral("cannot register")));
        const QByteArray channel = uniqueChannel("queued");
        const QByteArray name = QCopWire::registrationName(channel);
        auto owner = listener({channel});
        std::unique_ptr<Child> second;
        std::unique_ptr<QCopChannel> here;
        if (first) {
            second = std::make_unique<Child>(QStringLiteral(COUNT_LISTENER_BIN), QStringList{QString::fromLatin1(channel)});
            QCOMPARE(second->lines(1), QStringList{"listening"});
        } else {
            here = std::make_unique<QCopChannel>(channel);
        }
        QCopToolBus bus;
        QCOMPARE(bus.listQueuedOwners(name).value_or(QList<QByteArray>()).size(), 2);
        if (first) {
            QVERIFY(QCopChannel::send(channel, "blockThenStop()"));
            second->process().write("go\n");
            QVERIFY(second->waitForLine(QStringLiteral("stopped")));
            const QByteArray err = second->process().readAllStandardError();
            QVERIFY2(!err.contains("cannot register"), err.constData());
        } else {
            here->stopListening();
        }
        QCOMPARE(bus.listQueuedOwners(name).value_or(QList<QByteArray>()).size(), 1);
        owner->kill();
        QVERIFY(waitRegistered(channel, false, 5000));
    }

    void withoutBusNothingIsRegisteredAndSendsAreDropped_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("registered") << QStringList{"registered", "EZX/System"} << 1;
        QTest::newRow("send") << QStringList{"send", "EZX/System", "x()"} << 1;
    }
    void withoutBusNothingIsRegisteredAndSendsAreDropped()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QCOMPARE(run(QStringLiteral(QCOP_BIN), args, noBusEnvironment(), 10000).exitCode, exitCode);
    }
};

EZX_TEST_MAIN(TestQCopChannel)
#include "tst_qcopchannel.moc"
