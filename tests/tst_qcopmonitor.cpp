// SPDX-License-Identifier: MIT
// qcop monitor and qcop channels against peers that speak only the wire contract.
#include "appchannel.h"
#include "ZMsg.h"
#include "qcopchannel.h"
#include "qcopspoolfile.h"
#include "testsupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <csignal>

using namespace TestSupport;

namespace {

// qcop-peer, driven one command at a time.
class Peer
{
public:
    Peer() : m_child(QStringLiteral(QCOP_PEER_BIN))
    {
        if (m_child.lines(1).value(0) != QLatin1String("ready"))
            qWarning("qcop-peer did not start");
        m_seen = 1;
    }
    qint64 pid() const { return m_child.pid(); }
    // The peer's answer to one command.
    QString ask(const QByteArray &command)
    {
        m_child.process().write(command + '\n');
        const QString answer = m_child.lines(int(m_seen) + 1).value(m_seen);
        ++m_seen;
        return answer;
    }
    QString registerChannel(const QByteArray &channel) { return ask("register " + channel.toHex()); }
    QString release(const QByteArray &channel) { return ask("release " + channel.toHex()); }
    QString send(const QByteArray &channel, const QByteArray &message, const QByteArray &data = QByteArray())
    {
        return ask("send " + channel.toHex() + ' ' + message.toHex() + ' ' + data.toHex());
    }

private:
    Child m_child;
    qsizetype m_seen = 0;
};

// qcop monitor in its own process, returned once it watches.
std::unique_ptr<Child> monitor(const QStringList &args = {})
{
    auto child = std::make_unique<Child>(QStringLiteral(QCOP_BIN), QStringList{QStringLiteral("monitor")} + args);
    QByteArray err;
    QDeadlineTimer deadline(10000);
    while (!err.contains("qcop: monitoring\n") && !deadline.hasExpired() && child->process().state() == QProcess::Running) {
        child->process().waitForReadyRead(100);
        err += child->process().readAllStandardError();
    }
    if (!err.contains("qcop: monitoring\n"))
        qWarning("monitor did not start: %s", err.constData());
    return child;
}

// The monitor's lines up to the one that ends with marker, each without its time; a
// last line says so when the marker did not come.
QStringList linesUpTo(Child &child, const QString &marker)
{
    QStringList lines = child.lines(0);
    QDeadlineTimer deadline(10000);
    while (!std::any_of(lines.begin(), lines.end(), [&](const QString &l) { return l.endsWith(marker); })
           && !deadline.hasExpired()) {
        QTest::qWait(20);
        lines = child.lines(0);
    }
    QStringList untimed;
    for (const QString &line : lines) {
        untimed << line.section(QLatin1Char(' '), 1);
        if (line.endsWith(marker))
            return untimed;
    }
    return untimed << QStringLiteral("(no marker)");
}

// The command as the kernel tells it: under a user-mode emulator that is the emulator.
QString commandOf(const Peer &peer)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(peer.pid()));
    return QString::fromLocal8Bit(cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll().split('\0').value(0) : QByteArray());
}

// This process's command as another process reads it: under a user-mode emulator,
// which shows the emulated program to itself, that is the emulator.
QString ownCommand()
{
    const Run cat = run(QStringLiteral("/bin/cat"), {QStringLiteral("/proc/%1/cmdline").arg(QCoreApplication::applicationPid())});
    return QString::fromLocal8Bit(cat.out.split('\0').value(0));
}

QString peerText(const Peer &peer)
{
    return QStringLiteral("%1 %2").arg(peer.pid()).arg(commandOf(peer));
}

// Lines with the peers' unique names (":1.5") left out, which the test cannot know.
QStringList withoutNames(const QStringList &lines)
{
    static const QRegularExpression uniqueName(QStringLiteral("^:[0-9]+\\.[0-9]+$"));
    QStringList out;
    for (const QString &line : lines) {
        QStringList fields = line.split(QLatin1Char(' '));
        fields.removeIf([](const QString &field) { return uniqueName.match(field).hasMatch(); });
        out << fields.join(QLatin1Char(' '));
    }
    return out;
}

} // namespace

class TestQCopMonitor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void monitorDecodesEveryTypeAndShowsWhatItCannotAsHex()
    {
        auto watching = monitor();
        Peer peer;
        const QString who = peerText(peer);
        QCOMPARE(peer.registerChannel("EZX/Watched"), QStringLiteral("ok 1"));
        const struct
        {
            QByteArray message;
            QByteArray data;
            const char *shown;
        } cases[] = {
            {"f(int,uint)", encode(qint32(-7), quint32(4000000000u)), "int:-7 uint:4000000000"},
            {"f(bool,double)", encode(true, double(NAN)), "bool:true double:nan"},
            {"f(QString)", encode(QStringLiteral("a \"b\"\nc")), "str:\"a \\\"b\\\"\\nc\""},
            {"f(QCString)", QByteArray::fromHex("00000003ff4100"), "cstr:\"\\xffA\""},
            {"f(QByteArray)", encode(QByteArray("\xff\x00", 2)), "bytes:ff00"},
            {"f(QStringList)", encode(QStringList{"x", ""}), "strlist:\"x\",\"\""},
            {"f(QPoint,QSize,QRect)", encode(QPoint(-1, 2), QSize(3, 4), QRect(5, 6, 7, 8)),
             "point:-1,2 size:3x4 rect:5,6,7x8"},
            {"raise()", QByteArray(), ""},
            // What the signature does not describe is never shown as values.
            {"f(int", encode(qint32(1)), "raw:00000001"},
            {"f(int)", encode(qint32(1), qint32(2)), "raw:0000000100000002"},
            {"f(QColor)", QByteArray("\x01\x02", 2), "raw:0102"},
            {"x()\nEZX/Application/kvm quickQuit()", QByteArray(), "raw:"},
        };
        QStringList expected{QStringLiteral("registered ") + who + QStringLiteral(" EZX/Watched")};
        for (const auto &c : cases) {
            QCOMPARE(peer.send("EZX/Watched", c.message, c.data), QStringLiteral("ok"));
            const QString shown = QString::fromUtf8(c.shown);
            QString message = QString::fromLatin1(c.message);
            if (message.contains(QLatin1Char('\n')) || message.contains(QLatin1Char(' ')))
                message = QStringLiteral("\"x()\\nEZX/Application/kvm quickQuit()\"");
            expected << QStringLiteral("message %1 EZX/Watched %2%3").arg(who, message, shown.isEmpty() ? QString() : QLatin1Char(' ') + shown);
        }
        QCOMPARE(peer.send("EZX/Watched", "marker()"), QStringLiteral("ok"));
        expected << QStringLiteral("message %1 EZX/Watched marker()").arg(who);
        QCOMPARE(withoutNames(linesUpTo(*watching, QStringLiteral(" marker()"))), expected);
    }

    void monitorShowsRegistrationsOfTheChannelsItsPatternsMatch()
    {
        auto watching = monitor({QStringLiteral("EZX/Application/*"), QStringLiteral("EZX/S?stem")});
        Peer first;
        Peer second;
        QCOMPARE(first.registerChannel("EZX/Application/a"), QStringLiteral("ok 1"));
        QCOMPARE(second.registerChannel("EZX/Application/a"), QStringLiteral("ok 2"));
        QCOMPARE(first.registerChannel("EZX/Other"), QStringLiteral("ok 1"));
        QCOMPARE(first.send("EZX/Other", "unseen()"), QStringLiteral("ok"));
        QCOMPARE(first.release("EZX/Application/a"), QStringLiteral("ok 1"));
        QCOMPARE(second.release("EZX/Application/a"), QStringLiteral("ok 1"));
        QCOMPARE(second.send("EZX/System", "marker()"), QStringLiteral("ok"));
        QCOMPARE(withoutNames(linesUpTo(*watching, QStringLiteral(" marker()"))),
                 (QStringList{QStringLiteral("registered %1 EZX/Application/a").arg(peerText(first)),
                              QStringLiteral("passed %1 EZX/Application/a").arg(peerText(second)),
                              QStringLiteral("released %1 EZX/Application/a").arg(peerText(second)),
                              QStringLiteral("message %1 EZX/System marker()").arg(peerText(second))}));
    }

    // A sender is named from what the bus told when it connected: one that sends once
    // and goes before the monitor reads that message (the monitor held stopped
    // meanwhile) is still named by its pid and command.
    void monitorNamesASenderThatHasGone()
    {
        auto watching = monitor({QStringLiteral("EZX/ShortLived")});
        const QString connectionName = QStringLiteral("short-lived");
        std::optional<QDBusConnection> sender =
            QDBusConnection::connectToBus(qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"), connectionName);
        QVERIFY(sender->isConnected());
        const QString unique = sender->baseService();
        // Shown once the monitor has read of the new connection, and so asked about it.
        Peer marker;
        QCOMPARE(marker.send("EZX/ShortLived", "seen()"), QStringLiteral("ok"));
        QCOMPARE(linesUpTo(*watching, QStringLiteral(" seen()")).size(), 1);

        QCOMPARE(::kill(pid_t(watching->pid()), SIGSTOP), 0);
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/qcop/Channel"), QStringLiteral("org.qcop.Channel"),
                                                         QStringLiteral("Message"));
        signal << QStringLiteral("EZX/ShortLived") << QStringLiteral("once()") << QByteArray();
        QVERIFY(sender->send(signal));
        // The connection closes once nothing holds it.
        sender.reset();
        QDBusConnection::disconnectFromBus(connectionName);
        QDBusConnectionInterface *driver = QDBusConnection::sessionBus().interface();
        QVERIFY2(QTest::qWaitFor([&] { return !driver->isServiceRegistered(unique).value(); }, 10000),
                 "the bus still knows the connection");
        QCOMPARE(::kill(pid_t(watching->pid()), SIGCONT), 0);

        QCOMPARE(marker.send("EZX/ShortLived", "marker()"), QStringLiteral("ok"));
        QCOMPARE(linesUpTo(*watching, QStringLiteral(" marker()")).value(1),
                 QStringLiteral("message %1 %2 %3 EZX/ShortLived once()")
                     .arg(unique, QString::number(QCoreApplication::applicationPid()), ownCommand()));
    }

    void monitorWritesJson()
    {
        auto watching = monitor({QStringLiteral("--json")});
        Peer peer;
        QCOMPARE(peer.registerChannel("EZX/Json"), QStringLiteral("ok 1"));
        QCOMPARE(peer.send("EZX/Json", "f(int,QString,double,QStringList)",
                           encode(qint32(-3), QStringLiteral("\xe9\n"), double(INFINITY), QStringList{"a", "b"})),
                 QStringLiteral("ok"));
        QCOMPARE(peer.send("EZX/Json", "f(int)", QByteArray("\xff", 1)), QStringLiteral("ok"));
        // What reorders or hides text, escaped: in a QString, in a channel (Latin-1).
        const QString hiding = QStringLiteral("a\u202eb\u200bc\ufeffd\u061ce\u00adf");
        QCOMPARE(peer.registerChannel("EZX/Json\xad"), QStringLiteral("ok 1"));
        QCOMPARE(peer.send("EZX/Json", "f(QString)", encode(hiding)), QStringLiteral("ok"));
        QVERIFY(QTest::qWaitFor([&] { return watching->lines(0).size() >= 5; }, 10000));
        const QStringList raw = watching->lines(5);
        QVERIFY2(raw.at(3).contains(QLatin1String("\"channel\":\"EZX/Json\\u00ad\"")), qPrintable(raw.at(3)));
        QVERIFY2(raw.at(4).contains(QLatin1String("\"value\":\"a\\u202eb\\u200bc\\ufeffd\\u061ce\\u00adf\"")), qPrintable(raw.at(4)));
        QCOMPARE(QJsonDocument::fromJson(raw.at(4).toUtf8()).object().value("args").toArray().at(0).toObject().value("value").toString(),
                 hiding);
        QList<QJsonObject> objects;
        for (const QString &line : watching->lines(3)) {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
            QVERIFY2(document.isObject(), qPrintable(error.errorString() + QStringLiteral(": ") + line));
            objects << document.object();
        }
        QCOMPARE(objects.at(0).value("event").toString(), QStringLiteral("registered"));
        QCOMPARE(objects.at(0).value("channel").toString(), QStringLiteral("EZX/Json"));
        QCOMPARE(objects.at(0).value("peer").toObject().value("pid").toInteger(), peer.pid());
        const QJsonObject message = objects.at(1);
        QCOMPARE(message.value("event").toString(), QStringLiteral("message"));
        QCOMPARE(message.value("signature").toString(), QStringLiteral("f(int,QString,double,QStringList)"));
        const QJsonArray args = message.value("args").toArray();
        QCOMPARE(args.size(), 4);
        QCOMPARE(args.at(0).toObject().value("value").toInt(), -3);
        QCOMPARE(args.at(1).toObject().value("type").toString(), QStringLiteral("str"));
        QCOMPARE(args.at(1).toObject().value("value").toString(), QStringLiteral("\xe9\n"));
        QCOMPARE(args.at(2).toObject().value("value").toString(), QStringLiteral("inf"));
        QCOMPARE(args.at(3).toObject().value("value").toArray(), (QJsonArray{"a", "b"}));
        QVERIFY(objects.at(2).value("args").isNull());
        QCOMPARE(objects.at(2).value("raw").toString(), QStringLiteral("ff"));
    }

    // Watching takes nothing: no name, no message that would have gone to the spool.
    void monitorChangesNothingItWatches()
    {
        const QByteArray channel = AppChannel::ofName("unwatched" + QByteArray::number(::getpid()));
        const QString spool = QString::fromLatin1(QCopSpoolFile::pathFor(channel));
        QFile::remove(spool);
        auto watching = monitor({QString::fromLatin1(channel)});
        Peer peer;
        QCOMPARE(peer.ask("has " + channel.toHex()), QStringLiteral("no"));
        QVERIFY(!QCopChannel::isRegistered(channel));
        QCOMPARE(sendIdle(channel, 5), ZMsg::Spooled);
        QCOMPARE(readFile(spool), spoolRecord(channel, "ReturnToIdle(int)", encode(qint32(5))));
        // The monitor was watching all along: it shows a message sent after those.
        QCOMPARE(peer.send(channel, "marker()"), QStringLiteral("ok"));
        QCOMPARE(withoutNames(linesUpTo(*watching, QStringLiteral(" marker()"))),
                 QStringList{QStringLiteral("message %1 %2 marker()").arg(peerText(peer), QString::fromLatin1(channel))});
        QCOMPARE(peer.ask("has " + channel.toHex()), QStringLiteral("no"));
        QFile::remove(spool);
    }

    void channelsListsEveryHolderInQueueOrder()
    {
        Peer a;
        Peer b;
        Peer c;
        QCOMPARE(a.registerChannel("EZX/Application/shared"), QStringLiteral("ok 1"));
        QCOMPARE(b.registerChannel("EZX/Application/shared"), QStringLiteral("ok 2"));
        QCOMPARE(c.registerChannel("EZX/System"), QStringLiteral("ok 1"));
        QCOMPARE(c.registerChannel("EZX/a b"), QStringLiteral("ok 1"));
        // This test's own application channel aside.
        const QString own = QString::fromLatin1(appChannel(::getpid())) + QLatin1Char(' ');
        const auto others = [&own](const QByteArray &out) {
            QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            lines.removeIf([&own](const QString &line) { return line.startsWith(own) || line.contains(QLatin1String("\"") + own.trimmed()); });
            return lines;
        };
        const Run text = run(QStringLiteral(QCOP_BIN), {QStringLiteral("channels")});
        QCOMPARE(text.exitCode, 0);
        QCOMPARE(withoutNames(others(text.out)),
                 (QStringList{QStringLiteral("EZX/Application/shared %1 %2").arg(peerText(a), peerText(b)),
                              QStringLiteral("EZX/System %1").arg(peerText(c)),
                              QStringLiteral("\"EZX/a b\" %1").arg(peerText(c))}));

        const Run json = run(QStringLiteral(QCOP_BIN), {QStringLiteral("channels"), QStringLiteral("--json")});
        QCOMPARE(json.exitCode, 0);
        const QStringList lines = others(json.out);
        QCOMPARE(lines.size(), 3);
        const QJsonObject shared = QJsonDocument::fromJson(lines.at(0).toUtf8()).object();
        QCOMPARE(shared.value("channel").toString(), QStringLiteral("EZX/Application/shared"));
        const QJsonArray holders = shared.value("holders").toArray();
        QCOMPARE(holders.size(), 2);
        QCOMPARE(holders.at(0).toObject().value("pid").toInteger(), a.pid());
        QCOMPARE(holders.at(1).toObject().value("pid").toInteger(), b.pid());
        QCOMPARE(holders.at(1).toObject().value("command").toString(), commandOf(b));
        QVERIFY(holders.at(0).toObject().value("name").toString().startsWith(QLatin1Char(':')));
    }
};

EZX_TEST_MAIN(TestQCopMonitor)
#include "tst_qcopmonitor.moc"
