// SPDX-License-Identifier: MIT
// QCop as a peer in another process sees it, a peer that knows only the wire
// contract: every channel the toolkit can hold, registration answers that are never
// older than what was heard, and channels that another process takes.
#include "qcopchannel.h"
#include "qcopwire.h"
#include "testsupport.h"

#include <QSignalSpy>
#include <functional>
#include <unistd.h>

using namespace TestSupport;

namespace {

QByteArray hex(const QByteArray &bytes)
{
    return bytes.isEmpty() ? QByteArray() : bytes.toHex();
}

struct Got
{
    QByteArray channel;
    QByteArray message;
    QByteArray data;
};

// The foreign peer: one command a line, answered in order; what it receives from the
// bus comes between the answers and is kept apart.
class Peer
{
public:
    Peer()
    {
        m_process.start(QStringLiteral(QCOP_PEER_BIN));
        m_process.waitForStarted(10000);
        if (!readLine(10000))
            qWarning("qcop-peer did not start: %s", m_process.readAllStandardError().constData());
    }
    ~Peer()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
    }

    QByteArray command(const QByteArray &verb, const QByteArray &channel, const QByteArray &more = QByteArray())
    {
        QByteArray line = verb + ' ' + hex(channel);
        if (!more.isNull())
            line += ' ' + more;
        m_process.write(line + '\n');
        return readUntil([this] { return !m_answers.isEmpty(); }, 10000) ? m_answers.takeFirst() : QByteArray();
    }
    QByteArray send(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
    {
        return command("send", channel, hex(message) + ' ' + hex(data));
    }

    // The next message the peer received, waiting for it.
    std::optional<Got> next(int timeoutMs = 10000)
    {
        if (!readUntil([this] { return !m_got.isEmpty(); }, timeoutMs))
            return std::nullopt;
        return m_got.takeFirst();
    }

private:
    bool readLine(int timeoutMs)
    {
        return readUntil([this] { return !m_answers.isEmpty(); }, timeoutMs) && m_answers.takeFirst() == "ready";
    }

    // Sorts the peer's lines into answers and received messages until enough is there.
    bool readUntil(const std::function<bool()> &enough, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            qsizetype end;
            while ((end = m_buffer.indexOf('\n')) >= 0) {
                const QByteArray line = m_buffer.left(end);
                m_buffer.remove(0, end + 1);
                if (!line.startsWith("got ")) {
                    m_answers.append(line);
                    continue;
                }
                const QList<QByteArray> words = line.split(' ');
                m_got.append({QByteArray::fromHex(words.value(1)), QByteArray::fromHex(words.value(2)),
                              QByteArray::fromHex(words.value(3))});
            }
            if (enough())
                return true;
            if (deadline.hasExpired() || m_process.state() != QProcess::Running)
                return false;
            m_process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            m_buffer += m_process.readAllStandardOutput();
        }
    }

    QProcess m_process;
    QByteArray m_buffer;
    QList<QByteArray> m_answers;
    QList<Got> m_got;
};

QByteArray bytesFrom(int first, int last)
{
    QByteArray bytes;
    for (int b = first; b <= last; ++b)
        bytes += char(b);
    return bytes;
}

} // namespace

class TestQCopPeer : public QObject
{
    Q_OBJECT

    std::unique_ptr<Peer> m_peer;

private Q_SLOTS:
    void init()
    {
        // A refused rule would be covered up by the rule for all channels.
        QTest::failOnWarning(QRegularExpression("refused"));
        m_peer = std::make_unique<Peer>();
    }
    void cleanup() { m_peer.reset(); }

    void everyChannelWorksBothWays_data()
    {
        QTest::addColumn<QByteArray>("channel");
        QTest::addColumn<bool>("registrable"); // else the bus refuses the name
        QTest::addColumn<bool>("ruleFits");    // else the bus refuses the channel's rule
        QTest::newRow("plain") << QByteArray("EZX/Application/812") << true << true;
        QTest::newRow("latin-1") << QByteArray("EZX/caf\xe9") << true << true;
        QTest::newRow("bytes 0x80 to 0xbf") << bytesFrom(0x80, 0xbf) << true << true;
        QTest::newRow("bytes 0xc0 to 0xff") << bytesFrom(0xc0, 0xff) << true << true;
        QTest::newRow("control bytes") << bytesFrom(0x01, 0x1f) << true << true;
        QTest::newRow("apostrophe") << QByteArray("EZX/it's") << true << true;
        QTest::newRow("backslash") << QByteArray("EZX/back\\slash") << true << true;
        QTest::newRow("quoting characters") << QByteArray("a,b='c'\\',d") << true << true;
        QTest::newRow("blank") << QByteArray("EZX/a b") << true << true;
        QTest::newRow("empty") << QByteArray("") << true << true;
        QTest::newRow("too long to register") << QByteArray(80, 'x') + QByteArray(60, '/') << false << true;
        QTest::newRow("too long for a rule of its own") << QByteArray(1100, 'y') << false << false;
    }
    void everyChannelWorksBothWays()
    {
        QFETCH(QByteArray, channel);
        QFETCH(bool, registrable);
        QFETCH(bool, ruleFits);
        QCOMPARE(QCopWire::canRegister(channel), registrable);
        // Two spellings of the name, written apart: ours and the peer's.
        QCOMPARE(m_peer->command("name", channel), "name " + QCopChannel::registrationName(channel).toLatin1());

        if (!registrable)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("too long to register"));
        auto here = std::make_unique<QCopChannel>(channel);
        QSignalSpy spy(here.get(), &QCopChannel::received);
        QCOMPARE(QCopChannel::isRegistered(channel), registrable);
        QCOMPARE(m_peer->command("has", channel), registrable ? QByteArray("yes") : QByteArray("no"));

        // From the peer to us: the message once, then the marker behind it.
        QCOMPARE(m_peer->send(channel, "hello(int)", encode(qint32(-5000))), QByteArray("ok"));
        QCOMPARE(m_peer->send(channel, "marker()", QByteArray()), QByteArray("ok"));
        QTRY_COMPARE(spy.size(), 2);
        QCOMPARE(spy.at(0).at(0).toByteArray(), QByteArray("hello(int)"));
        QCOMPARE(spy.at(0).at(1).toByteArray(), encode(qint32(-5000)));
        QCOMPARE(spy.at(1).at(0).toByteArray(), QByteArray("marker()"));

        // From us to the peer, which must take every message where the bus will not
        // take a rule for the channel.
        QCOMPARE(m_peer->command(ruleFits ? "listen" : "listen-all", channel), QByteArray("ok"));
        QCopChannel::send(channel, "reply(int)", encode(qint32(7)));
        QCopChannel::send(channel, "marker()", QByteArray());
        std::optional<Got> got = m_peer->next();
        QVERIFY(got);
        QCOMPARE(got->channel, channel);
        QCOMPARE(got->message, QByteArray("reply(int)"));
        QCOMPARE(got->data, encode(qint32(7)));
        got = m_peer->next();
        QVERIFY(got);
        QCOMPARE(got->message, QByteArray("marker()"));

        here.reset();
        QVERIFY(!QCopChannel::isRegistered(channel));
        if (!registrable)
            return;
        QCOMPARE(m_peer->command("has", channel), QByteArray("no"));
        // The peer registers: we see it.
        QCOMPARE(m_peer->command("register", channel), QByteArray("ok 1"));
        QVERIFY(QCopChannel::isRegistered(channel));
        QCOMPARE(m_peer->command("release", channel), QByteArray("ok 1"));
        QVERIFY(!QCopChannel::isRegistered(channel));
    }

    void registrationIsNeverOlderThanWhatWasHeard()
    {
        // The peer changes a registration and then says so: on hearing it, the
        // answer must already show the change.
        const QByteArray news = "Test/news/" + QByteArray::number(::getpid());
        QCopChannel listener(news);
        QList<QByteArray> wrong;
        int heard = 0;
        connect(&listener, &QCopChannel::received, this, [&](const QByteArray &message, const QByteArray &data) {
            ++heard;
            QDataStream in(data);
            qint32 i = -1;
            in >> i;
            const QByteArray channel = "Test/race/" + QByteArray::number(i);
            const bool expected = message == "registered(int)";
            if (QCopChannel::isRegistered(channel) != expected)
                wrong.append(message + ' ' + QByteArray::number(i));
        });
        // Each change stays until it has been heard, so only one answer is right.
        QSignalSpy arrivals(&listener, &QCopChannel::received);
        const int rounds = 300;
        for (qint32 i = 0; i < rounds; ++i) {
            const QByteArray channel = "Test/race/" + QByteArray::number(i);
            QCOMPARE(m_peer->command("register", channel), QByteArray("ok 1"));
            QCOMPARE(m_peer->send(news, "registered(int)", encode(qint32(i))), QByteArray("ok"));
            QVERIFY(heard == 2 * i + 1 || arrivals.wait(10000));
            QCOMPARE(m_peer->command("release", channel), QByteArray("ok 1"));
            QCOMPARE(m_peer->send(news, "released(int)", encode(qint32(i))), QByteArray("ok"));
            QVERIFY(heard == 2 * i + 2 || arrivals.wait(10000));
        }
        QVERIFY2(wrong.isEmpty(), wrong.join(", ").constData());
    }

    void scanHandsNothingToAChannelTakenByAnotherProcess()
    {
        // A process whose command line matches, and whose channel the peer has taken.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString app = dir.filePath(QStringLiteral("dazadavod"));
        QVERIFY(QFile::link(QStringLiteral(IDLE_BIN), app));
        Child victim(app);
        const QByteArray stolen = appChannel(victim.pid());
        QCOMPARE(m_peer->command("register", stolen), QByteArray("ok 1"));
        QCOMPARE(m_peer->command("listen", stolen), QByteArray("ok"));
        QCOMPARE(m_peer->command("listen", "EZX/Application/kvm"), QByteArray("ok"));

        RecordingBusybox busybox;
        QVERIFY(busybox.create(dir.filePath(QStringLiteral("bin")), dir.filePath(QStringLiteral("log"))));
        const QString program = dir.filePath(QStringLiteral("program"));
        QVERIFY(QDir().mkpath(program));
        QVERIFY(QFile::link(QStringLiteral(VELMARON_BIN), program + QStringLiteral("/launch")));
        QVERIFY(writeFile(program + QStringLiteral("/run.sh"), busybox.recordCommand("run.sh") + '\n'));
        Child launcher(program + QStringLiteral("/launch"), {}, busybox.environment());
        QVERIFY(busybox.waitForLines(2));
        QCOMPARE(busybox.logLines(), (QStringList{"run.sh", "busybox killall davoduv"}));

        // Neither the idle request nor the raise went out: our markers come first.
        QCopChannel::send("EZX/Application/kvm", "marker()", QByteArray());
        QCopChannel::send(stolen, "marker()", QByteArray());
        for (const QByteArray &channel : {QByteArray("EZX/Application/kvm"), stolen}) {
            const std::optional<Got> got = m_peer->next();
            QVERIFY(got);
            QCOMPARE(got->channel + ' ' + got->message, channel + " marker()");
        }
        // And the launcher did not ask itself to quit: it waits for this.
        QCopChannel::send(appChannel(launcher.pid()), "quickQuit()", QByteArray());
        QVERIFY(launcher.finish());
        QCOMPARE(launcher.process().exitCode(), 0);
    }
};

EZX_TEST_MAIN(TestQCopPeer)
#include "tst_qcoppeer.moc"
