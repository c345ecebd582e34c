// SPDX-License-Identifier: MIT
#include "appchannel.h"
#include "ZMsg.h"
#include "qcopargs.h"
#include "qcopchannel.h"
#include "qcopquote.h"
#include "qcopcommand.h"
#include "qcopspoolfile.h"
#include "qcoptypes.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <csignal>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace TestSupport;

namespace {

// A dbus-daemon of the test's own beside the private bus: one whose policy lets no one
// connect, one that makes no monitors, or one to be stopped.
class OtherBus
{
public:
    enum Kind { Refusing, NoMonitors, Plain };
    ~OtherBus() { stop(); }
    bool start(const QString &dir, Kind kind)
    {
        QStringList args{QStringLiteral("--nofork"), QStringLiteral("--print-address=1")};
        const QByteArray policy = kind == Refusing ? "<deny user=\"*\"/>"
                                                   : "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                                                     "<deny send_interface=\"org.freedesktop.DBus.Monitoring\"/>";
        if (kind == Plain) {
            args << QStringLiteral("--session") << QStringLiteral("--address=unix:dir=") + dir;
        } else {
            const QString config = dir + QStringLiteral("/bus.conf");
            writeFile(config, "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>session</type><listen>unix:dir="
                                  + dir.toLocal8Bit() + "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                  + policy + "</policy></busconfig>\n");
            args << QStringLiteral("--config-file=") + config;
        }
        m_daemon.setProcessChannelMode(QProcess::SeparateChannels);
        // Tied to the test, like the private bus.
        const pid_t parent = ::getpid();
        m_daemon.setChildProcessModifier([parent] {
            if (!tieToParent(parent))
                ::_exit(127);
        });
        m_daemon.start(QStringLiteral("dbus-daemon"), args);
        if (!m_daemon.waitForStarted(10000))
            return false;
        QDeadlineTimer deadline(10000);
        while (!m_address.endsWith('\n') && !deadline.hasExpired() && m_daemon.state() == QProcess::Running) {
            m_daemon.waitForReadyRead(100);
            m_address += m_daemon.readAllStandardOutput();
        }
        m_address = m_address.trimmed();
        return !m_address.isEmpty();
    }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(m_address));
        return env;
    }
    void signal(int number) { ::kill(pid_t(m_daemon.processId()), number); }
    void stop()
    {
        if (m_daemon.state() == QProcess::NotRunning)
            return;
        signal(SIGCONT);
        m_daemon.kill();
        m_daemon.waitForFinished(5000);
    }
    QByteArray address() const { return m_address; }

private:
    QProcess m_daemon;
    QByteArray m_address;
};

QByteArray hexOf(const QList<QByteArray> &args)
{
    QString error;
    const std::optional<QByteArray> data = QCopArgs::encode(args, &error);
    return data ? data->toHex() : "error: " + error.toLocal8Bit();
}

QStringList stringsOf(const QList<QByteArray> &bytes)
{
    QStringList strings;
    for (const QByteArray &b : bytes)
        strings.append(QString::fromLocal8Bit(b));
    return strings;
}

// A fresh file's age made N: a slow machine (an emulator) may take a second or more
// between writing it and qcop's look, but never the minute that makes it stale.
QByteArray freshAge(const QByteArray &line)
{
    static const QRegularExpression age(QStringLiteral("age=[1-5]?[0-9]s "));
    return QString::fromLatin1(line).replace(age, QStringLiteral("age=Ns ")).toLatin1();
}

// What a row of unreadableSpoolFile gives qcop spool to read, made in dir if need be.
using UnreadablePath = void (*)(const QTemporaryDir &dir, QString *path);

void pathOfAMissingFile(const QTemporaryDir &dir, QString *path)
{
    *path = dir.filePath(QStringLiteral("missing"));
}

void pathOfADirectory(const QTemporaryDir &dir, QString *path)
{
    *path = dir.path();
}

void pathOfAFifo(const QTemporaryDir &dir, QString *path)
{
    *path = dir.filePath(QStringLiteral("fifo"));
    if (!QFileInfo::exists(*path))
        QCOMPARE(::mkfifo(path->toLocal8Bit().constData(), 0600), 0);
}

void pathOfAnEndlessDevice(const QTemporaryDir &, QString *path)
{
    *path = QStringLiteral("/dev/zero");
}

// What a row of spoolReadsOnlyWhatAReceiverWould puts at a spool path, with record
// in it where it is a file; target is a path beside it for a link's other end.
using PlantRefused = void (*)(const QString &path, const QString &target, const QByteArray &record);

void plantSymbolicLink(const QString &path, const QString &target, const QByteArray &record)
{
    QVERIFY(writeFile(target, record, kOwnerReads));
    QVERIFY(QFile::link(target, path));
}

void plantHardLink(const QString &path, const QString &target, const QByteArray &record)
{
    QVERIFY(writeFile(path, record, kOwnerReads));
    QCOMPARE(::link(path.toLocal8Bit().constData(), target.toLocal8Bit().constData()), 0);
}

void plantFifo(const QString &path, const QString &, const QByteArray &)
{
    QCOMPARE(::mkfifo(path.toLocal8Bit().constData(), 0600), 0);
}

template <mode_t mode>
void plantFileOthersMayWrite(const QString &path, const QString &, const QByteArray &record)
{
    QVERIFY(writeFile(path, record, kOwnerReads));
    QCOMPARE(::chmod(path.toLocal8Bit().constData(), mode), 0);
}

void plantAnotherUsersFile(const QString &path, const QString &, const QByteArray &record)
{
    QVERIFY(writeFile(path, record, kOwnerReads));
    QCOMPARE(::chown(path.toLocal8Bit().constData(), 2000, 233), 0);
}

// What a row of queuedSendTellsWhatBecameOfIt puts at the spool path; dir is the
// test's folder, locker a process that holds the file's lock.
using PlantForSender = void (*)(const QString &spool, const QTemporaryDir &dir, std::unique_ptr<Child> *locker);

void plantNothing(const QString &, const QTemporaryDir &, std::unique_ptr<Child> *)
{
}

void plantLockedFile(const QString &spool, const QTemporaryDir &, std::unique_ptr<Child> *locker)
{
    *locker = std::make_unique<Child>(QStringLiteral(SPOOL_LOCKER_BIN), QStringList{spool});
    QCOMPARE((*locker)->lines(1), QStringList{"locked"});
}

void plantFileAnyoneMayWrite(const QString &spool, const QTemporaryDir &, std::unique_ptr<Child> *)
{
    QVERIFY(writeFile(spool, QByteArray(), kOwnerReads));
    QCOMPARE(::chmod(QFile::encodeName(spool).constData(), 0666), 0);
}

void plantSymbolicLinkForSender(const QString &spool, const QTemporaryDir &dir, std::unique_ptr<Child> *)
{
    QVERIFY(writeFile(dir.filePath(QStringLiteral("target")), QByteArray(), kOwnerReads));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("target")), spool));
}

} // namespace

Q_DECLARE_METATYPE(OtherBus *)
Q_DECLARE_METATYPE(UnreadablePath)
Q_DECLARE_METATYPE(PlantRefused)
Q_DECLARE_METATYPE(PlantForSender)

class TestQCopTool : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    std::unique_ptr<Child> m_roundTrip; // qcop listen on EZX/RoundTrip
    qsizetype m_roundTripsSeen = 0;
    OtherBus m_refusing;
    OtherBus m_stopped;
    OtherBus m_noMonitors;

    Run qcop(const QStringList &args, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        return run(QStringLiteral(QCOP_BIN), args, env);
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("refusing")));
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("stopped")));
        QVERIFY(QDir(m_dir.path()).mkpath(QStringLiteral("nomonitors")));
        QVERIFY(m_refusing.start(m_dir.filePath(QStringLiteral("refusing")), OtherBus::Refusing));
        QVERIFY(m_stopped.start(m_dir.filePath(QStringLiteral("stopped")), OtherBus::Plain));
        QVERIFY(m_noMonitors.start(m_dir.filePath(QStringLiteral("nomonitors")), OtherBus::NoMonitors));
    }

    // --- the argument table --------------------------------------------------

    void encodesEveryType_data()
    {
        QTest::addColumn<QList<QByteArray>>("args");
        QTest::addColumn<QByteArray>("hex");
        QTest::newRow("none") << QList<QByteArray>{} << QByteArray("");
        QTest::newRow("int") << QList<QByteArray>{"int:-5000"} << QByteArray("ffffec78");
        QTest::newRow("uint") << QList<QByteArray>{"uint:4294967295"} << QByteArray("ffffffff");
        QTest::newRow("bool") << QList<QByteArray>{"bool:true", "bool:false"} << QByteArray("0100");
        QTest::newRow("double") << QList<QByteArray>{"double:-1.5"} << QByteArray("bff8000000000000");
        QTest::newRow("str") << QList<QByteArray>{"str:Hi"} << QByteArray("0000000400480069");
        QTest::newRow("empty str") << QList<QByteArray>{"str:"} << QByteArray("00000000");
        QTest::newRow("quoted str") << QList<QByteArray>{"str:\"a\\n\\u00e9\""} << QByteArray("00000006" "0061000a00e9");
        QTest::newRow("cstr") << QList<QByteArray>{"cstr:\"\\xff\""} << QByteArray("00000002ff00");
        QTest::newRow("bytes") << QList<QByteArray>{"bytes:ff00"} << QByteArray("00000002ff00");
        QTest::newRow("strlist") << QList<QByteArray>{"strlist:a,"} << QByteArray("00000002" "000000020061" "00000000");
        QTest::newRow("empty strlist") << QList<QByteArray>{"strlist:"} << QByteArray("00000000");
        QTest::newRow("point") << QList<QByteArray>{"point:-1,2"} << QByteArray("ffffffff00000002");
        QTest::newRow("size") << QList<QByteArray>{"size:3x4"} << QByteArray("0000000300000004");
        QTest::newRow("rect") << QList<QByteArray>{"rect:1,2,3x4"} << QByteArray("00000001000000020000000300000005");
        QTest::newRow("raw") << QList<QByteArray>{"raw:0102", "int:1"} << QByteArray("010200000001");
        // Numbers in hex, a sign before either form; leading zeros stay decimal.
        QTest::newRow("hex int") << QList<QByteArray>{"int:0x10", "int:-0x10", "int:0X7fffFFFF"}
                                 << QByteArray("00000010" "fffffff0" "7fffffff");
        QTest::newRow("hex uint") << QList<QByteArray>{"uint:0xffffffff"} << QByteArray("ffffffff");
        QTest::newRow("leading zero") << QList<QByteArray>{"int:010"} << QByteArray("0000000a");
        QTest::newRow("hex int too large") << QList<QByteArray>{"int:0x80000000"}
                                           << QByteArray("error: argument 1 (int:0x80000000): not a 32-bit integer");
        QTest::newRow("hex without digits") << QList<QByteArray>{"int:0x"} << QByteArray("error: argument 1 (int:0x): not a 32-bit integer");
        QTest::newRow("negative hex uint") << QList<QByteArray>{"uint:-0x1"}
                                           << QByteArray("error: argument 1 (uint:-0x1): not an unsigned 32-bit integer");
        QTest::newRow("bools as digits") << QList<QByteArray>{"bool:1", "bool:0"} << QByteArray("0100");
        QTest::newRow("bool 2") << QList<QByteArray>{"bool:2"} << QByteArray("error: argument 1 (bool:2): not true, false, 1 or 0");
        // In a bare list \, is a comma within an element and \\ a backslash.
        QTest::newRow("strlist escaped comma") << QList<QByteArray>{"strlist:a\\,b"} << QByteArray("00000001" "000000060061002c0062");
        QTest::newRow("strlist escaped backslash") << QList<QByteArray>{"strlist:a\\\\,b"}
                                                   << QByteArray("00000002" "000000040061005c" "000000020062");
        QTest::newRow("strlist both") << QList<QByteArray>{"strlist:\\\\\\,"} << QByteArray("00000001" "00000004005c002c");
        QTest::newRow("strlist other backslash") << QList<QByteArray>{"strlist:a\\nb"}
                                                 << QByteArray("error: argument 1 (\"strlist:a\\\\nb\"): neither A,B,... in UTF-8 "
                                                               "(\\, for a comma, \\\\ for a backslash) nor \"A\",\"B\",... quoted");
        QTest::newRow("strlist trailing backslash") << QList<QByteArray>{"strlist:a\\"}
                                                    << QByteArray("error: argument 1 (\"strlist:a\\\\\"): neither A,B,... in UTF-8 "
                                                                  "(\\, for a comma, \\\\ for a backslash) nor \"A\",\"B\",... quoted");
        QTest::newRow("strlist bare then quoted") << QList<QByteArray>{"strlist:a,\"b\""}
                                                  << QByteArray("error: argument 1 (\"strlist:a,\\\"b\\\"\"): neither A,B,... in UTF-8 "
                                                                "(\\, for a comma, \\\\ for a backslash) nor \"A\",\"B\",... quoted");
        // Never a text other than the one given.
        QTest::newRow("str not UTF-8") << QList<QByteArray>{"str:\xff"}
                                       << QByteArray("error: argument 1 (\"str:\\xff\"): neither UTF-8 text nor a well-formed quoted string");
        QTest::newRow("cstr with NUL") << QList<QByteArray>{"cstr:\"a\\x00\""}
                                       << QByteArray("error: argument 1 (\"cstr:\\\"a\\\\x00\\\"\"): holds a NUL byte");
    }
    void encodesEveryType()
    {
        QFETCH(QList<QByteArray>, args);
        QFETCH(QByteArray, hex);
        QCOMPARE(hexOf(args), hex);
    }

    // A block is shown as values only where the signature describes exactly it.
    void decodesOnlyWhatTheBlockHolds_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<QString>("text");
        QTest::newRow("int") << QByteArray("ReturnToIdle(int)") << QByteArray("ffffec78") << "int:-5000";
        QTest::newRow("no args") << QByteArray("raise()") << QByteArray("") << "";
        QTest::newRow("mixed") << QByteArray("f(int, QString)") << QByteArray("00000007000000020041") << "int:7 str:\"A\"";
        QTest::newRow("null QString") << QByteArray("f(QString)") << QByteArray("ffffffff") << "str:\"\"";
        QTest::newRow("too short") << QByteArray("f(int)") << QByteArray("ffff") << "raw:ffff";
        QTest::newRow("left over") << QByteArray("f(int)") << QByteArray("0000000100") << "raw:0000000100";
        QTest::newRow("bool not 0 or 1") << QByteArray("f(bool)") << QByteArray("02") << "raw:02";
        QTest::newRow("odd QString") << QByteArray("f(QString)") << QByteArray("0000000100") << "raw:0000000100";
        QTest::newRow("QCString without NUL") << QByteArray("f(QCString)") << QByteArray("0000000141") << "raw:0000000141";
        QTest::newRow("QCString with inner NUL") << QByteArray("f(QCString)") << QByteArray("00000003410042") << "raw:00000003410042";
        QTest::newRow("list longer than data") << QByteArray("f(QStringList)") << QByteArray("00000002ffffffff") << "raw:00000002ffffffff";
        QTest::newRow("unknown type") << QByteArray("f(QColor)") << QByteArray("01") << "raw:01";
        QTest::newRow("no signature") << QByteArray("odd") << QByteArray("01") << "raw:01";
        QTest::newRow("two signatures") << QByteArray("f(int)g(int)") << QByteArray("00000001") << "raw:00000001";
    }
    void decodesOnlyWhatTheBlockHolds()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, hex);
        QFETCH(QString, text);
        QCOMPARE(QCopArgs::describe(message, QByteArray::fromHex(hex)), text);
    }

    // --- quoting -------------------------------------------------------------

    void quotedBytesReadBack_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("quoted");
        QTest::newRow("newline") << QByteArray("a\nb") << QByteArray("\"a\\nb\"");
        QTest::newRow("escape") << QByteArray("\x1b[2J") << QByteArray("\"\\x1b[2J\"");
        QTest::newRow("quote and backslash") << QByteArray("\"\\") << QByteArray("\"\\\"\\\\\"");
        QTest::newRow("blank") << QByteArray("a b") << QByteArray("\"a b\"");
        QTest::newRow("byte 0xff") << QByteArray("\xff") << QByteArray("\"\\xff\"");
        QTest::newRow("NUL") << QByteArray("\0x", 2) << QByteArray("\"\\x00x\"");
        QTest::newRow("UTF-8 stays") << QByteArray("caf\xc3\xa9") << QByteArray("\"caf\xc3\xa9\"");
        QTest::newRow("C1 CSI") << QByteArray("\xc2\x9b" "2J") << QByteArray("\"\\xc2\\x9b2J\"");
        QTest::newRow("right-to-left override") << QByteArray("\xe2\x80\xae") << QByteArray("\"\\xe2\\x80\\xae\"");
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QByteArray("\"\\xc0\\xaf\"");
        QTest::newRow("torn sequence") << QByteArray("\xe2\x80") << QByteArray("\"\\xe2\\x80\"");
        QTest::newRow("empty") << QByteArray("") << QByteArray("\"\"");
    }
    void quotedBytesReadBack()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, quoted);
        QCOMPARE(QCopQuote::quoted(QByteArrayView(bytes)), quoted);
        QCOMPARE(QCopQuote::unquoteBytes(quoted), std::optional<QByteArray>(bytes));
    }

    void quotedTextReadsBack_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("quoted");
        QTest::newRow("controls") << QStringLiteral("a\nb\tc\x1b") << QByteArray("\"a\\nb\\tc\\x1b\"");
        QTest::newRow("quote") << QStringLiteral("say \"hi\"") << QByteArray("\"say \\\"hi\\\"\"");
        QTest::newRow("accents and emoji") << QStringLiteral("é\U0001F600") << QByteArray("\"\xc3\xa9\xf0\x9f\x98\x80\"");
        QTest::newRow("C1") << QString(QChar(0x9b)) << QByteArray("\"\\u009b\"");
        QTest::newRow("lone surrogate") << QString(QChar(0xd800)) << QByteArray("\"\\ud800\"");
        QTest::newRow("line separator") << QString(QChar(0x2028)) << QByteArray("\"\\u2028\"");
    }
    void quotedTextReadsBack()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, quoted);
        QCOMPARE(QCopQuote::quoted(text), quoted);
        QCOMPARE(QCopQuote::unquoteText(quoted), std::optional<QString>(text));
    }

    // What reorders or hides text is escaped in every form qcop writes: a QString's
    // \uNNNN (a character beyond U+FFFF as its surrogates), an 8-bit text's UTF-8 bytes
    // as \xNN, JSON's \uNNNN; and each reads back. Text that only looks foreign stays.
    void charactersThatHideOrReorderAreEscaped_data()
    {
        QTest::addColumn<uint>("codePoint");
        QTest::addColumn<bool>("escaped");
        const struct
        {
            const char *name;
            uint codePoint;
            bool escaped;
        } rows[] = {
            {"right-to-left override", 0x202e, true}, {"zero width space", 0x200b, true},
            {"zero width joiner", 0x200d, true},      {"byte order mark", 0xfeff, true},
            {"Arabic letter mark", 0x061c, true},     {"soft hyphen", 0x00ad, true},
            {"left-to-right isolate", 0x2066, true},  {"word joiner", 0x2060, true},
            {"paragraph separator", 0x2029, true},    {"C1 next line", 0x0085, true},
            {"tag letter A", 0xe0041, true},          {"Mongolian vowel separator", 0x180e, true},
            {"e acute", 0x00e9, false},               {"no-break space", 0x00a0, false},
            {"Hebrew alef", 0x05d0, false},           {"emoji", 0x1f600, false},
        };
        for (const auto &row : rows)
            QTest::newRow(row.name) << row.codePoint << row.escaped;
    }
    void charactersThatHideOrReorderAreEscaped()
    {
        QFETCH(uint, codePoint);
        QFETCH(bool, escaped);
        // Not QString::fromUcs4(), which takes a byte order mark for one and drops it.
        const QString text = QStringLiteral("a") + QStringView(QChar::fromUcs4(codePoint)).toString() + QStringLiteral("b");
        const QByteArray utf8 = text.toUtf8();
        QByteArray unicodeEscape;
        QByteArray byteEscape;
        for (const QChar unit : QStringView(text).sliced(1, text.size() - 2))
            unicodeEscape += QByteArray("\\u") + QByteArray::number(unit.unicode(), 16).rightJustified(4, '0');
        for (const char byte : utf8.mid(1, utf8.size() - 2))
            byteEscape += QByteArray("\\x") + QByteArray::number(uchar(byte), 16).rightJustified(2, '0');

        const QByteArray quotedText = QCopQuote::quoted(text);
        QCOMPARE(quotedText, escaped ? "\"a" + unicodeEscape + "b\"" : "\"" + utf8 + '"');
        QCOMPARE(QCopQuote::unquoteText(quotedText), std::optional<QString>(text));
        const QByteArray quotedBytes = QCopQuote::quoted(QByteArrayView(utf8));
        QCOMPARE(quotedBytes, escaped ? "\"a" + byteEscape + "b\"" : "\"" + utf8 + '"');
        QCOMPARE(QCopQuote::unquoteBytes(quotedBytes), std::optional<QByteArray>(utf8));
        // A channel holding it is quoted, never bare.
        QCOMPARE(QCopQuote::token(QByteArrayView(utf8)), quotedBytes);

        QByteArray json;
        QCopTypes::writeJsonString([&json](const char *bytes, qsizetype size) { json.append(bytes, size); }, text);
        QCOMPARE(json, escaped ? "\"a" + unicodeEscape + "b\"" : "\"" + utf8 + '"');
        QCOMPARE(QJsonDocument::fromJson("[" + json + "]").array().at(0).toString(), text);
    }

    void malformedQuotingIsRefused_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("unclosed") << QByteArray("\"abc");
        QTest::newRow("inner quote") << QByteArray("\"a\"b\"");
        QTest::newRow("one hex digit") << QByteArray("\"\\x4\"");
        QTest::newRow("unknown escape") << QByteArray("\"\\q\"");
        QTest::newRow("trailing backslash") << QByteArray("\"\\\"");
        QTest::newRow("not quoted") << QByteArray("abc");
    }
    void malformedQuotingIsRefused()
    {
        QFETCH(QByteArray, text);
        QCOMPARE(QCopQuote::unquoteBytes(text), std::nullopt);
        QCOMPARE(QCopQuote::unquoteText(text), std::nullopt);
    }

    // One message, one line, and the line gives back the message.
    void linesReadBack_data()
    {
        QTest::addColumn<QByteArray>("channel");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain") << QByteArray("EZX/Application/kvm") << QByteArray("ReturnToIdle(int)") << encode(qint32(-5000))
                               << "EZX/Application/kvm ReturnToIdle(int) int:-5000";
        QTest::newRow("forged second line") << QByteArray("EZX/Application/kvm") << QByteArray("x()\nEZX/Application/kvm quickQuit()")
                                            << QByteArray() << "EZX/Application/kvm \"x()\\nEZX/Application/kvm quickQuit()\" raw:";
        QTest::newRow("blank in channel") << QByteArray("EZX/a b") << QByteArray("f(QString)") << encode(QStringLiteral("x y"))
                                          << "\"EZX/a b\" f(QString) str:\"x y\"";
        QTest::newRow("empty channel, Latin-1 byte") << QByteArray("") << QByteArray("caf\xe9()") << QByteArray()
                                                     << "\"\" \"caf\\xe9()\"";
        QTest::newRow("undecodable") << QByteArray("C") << QByteArray("f(int)") << QByteArray("\xff", 1) << "C f(int) raw:ff";
        QTest::newRow("list") << QByteArray("C") << QByteArray("f(QStringList)") << encode(QStringList{"a\"", "", "b,c"})
                              << "C f(QStringList) strlist:\"a\\\"\",\"\",\"b,c\"";
    }
    void linesReadBack()
    {
        QFETCH(QByteArray, channel);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, data);
        QFETCH(QString, line);
        QCOMPARE(QCopArgs::line(channel, message, data), line);
        QString error;
        const std::optional<QCopArgs::Message> back = QCopArgs::parseLine(line.toUtf8(), &error);
        QVERIFY2(back, qPrintable(error));
        QCOMPARE(back->channel, channel);
        QCOMPARE(back->message, message);
        QCOMPARE(back->data.toHex(), data.toHex());
    }

    // --- the command line ----------------------------------------------------

    void usageErrorsSayWhatAndPointToHelp_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("why");
        QTest::newRow("nothing") << QStringList{} << "no command given";
        QTest::newRow("unknown verb") << QStringList{"shout"} << "unknown command shout";
        QTest::newRow("unknown option") << QStringList{"send", "--loud", "C", "m()"} << "unknown option --loud";
        QTest::newRow("send without message") << QStringList{"send", "EZX/System"} << "send needs a channel and a message";
        QTest::newRow("bad int") << QStringList{"send", "C", "m(int)", "int:12x"} << "argument 1 (int:12x): not a 32-bit integer";
        QTest::newRow("int too large") << QStringList{"send", "C", "m(int)", "int:4294967296"} << "not a 32-bit integer";
        QTest::newRow("negative uint") << QStringList{"send", "C", "m(uint)", "uint:-1"} << "not an unsigned 32-bit integer";
        QTest::newRow("odd hex") << QStringList{"send", "C", "m(QByteArray)", "bytes:abc"} << "not an even run of hex digits";
        QTest::newRow("untyped") << QStringList{"send", "C", "m(int)", "5"} << "argument 1 (5): not TYPE:VALUE";
        QTest::newRow("wrong type") << QStringList{"send", "C", "note(QString)", "int:5"}
                                    << "argument 1 (int:5): the signature wants QString there, given as str:TEXT";
        QTest::newRow("second wrong") << QStringList{"send", "C", "f(int,bool)", "int:1", "str:x"}
                                      << "argument 2 (str:x): the signature wants bool there";
        QTest::newRow("too few") << QStringList{"send", "C", "f(int,int)", "int:1"} << "the signature names 2 argument(s), 1 given";
        QTest::newRow("too many") << QStringList{"send", "C", "raise()", "int:1"} << "the signature names 0 argument(s), 1 given";
        QTest::newRow("unknown type") << QStringList{"send", "C", "f(QColor)", "int:1"} << "given as raw:HEX, with --raw";
        QTest::newRow("no signature") << QStringList{"send", "C", "raise"} << "raise is not a signature NAME(TYPE,...)";
        QTest::newRow("raw not fitting") << QStringList{"send", "C", "f(int)", "raw:01"} << "the arguments do not make the data f(int) describes";
        QTest::newRow("listen nothing") << QStringList{"listen"} << "listen needs at least one channel";
        QTest::newRow("registered two") << QStringList{"registered", "a", "b"} << "registered takes exactly one channel";
        QTest::newRow("take nothing") << QStringList{"spool", "--take"} << "spool --take needs one file";
        QTest::newRow("channels with argument") << QStringList{"channels", "x"} << "channels takes no argument";
    }
    void usageErrorsSayWhatAndPointToHelp()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, why);
        const Run ran = qcop(args);
        QCOMPARE(ran.exitCode, 2);
        QVERIFY2(ran.err.startsWith("qcop: ") && ran.err.contains(why.toLocal8Bit()), ran.err.constData());
        QVERIFY2(ran.err.endsWith("\nTry 'qcop --help' for more information.\n"), ran.err.constData());
        QCOMPARE(ran.err.count('\n'), 2);
        QCOMPARE(ran.out, QByteArray());
    }

    // Options stand anywhere after qcop; a lone -- ends them.
    void optionsStandAnywhere_data()
    {
        QTest::addColumn<QList<QByteArray>>("args");
        QTest::addColumn<QString>("parsed");
        auto row = [](const char *name, QList<QByteArray> args, const char *parsed) {
            QTest::newRow(name) << args << QString::fromUtf8(parsed);
        };
        row("raw after the arguments", {"send", "C", "f(QColor)", "raw:00", "--raw"}, "send raw C f(QColor) 00");
        row("raw between them", {"send", "C", "f(QColor)", "--raw", "raw:00"}, "send raw C f(QColor) 00");
        row("before the command", {"--queued", "send", "C", "f()"}, "send queued C f() ");
        row("a channel after --", {"send", "--queued", "--", "--C", "f()"}, "send queued --C f() ");
        row("json after a pattern", {"monitor", "EZX/*", "--json"}, "monitor json EZX/*");
        row("max after the file", {"spool", "F", "--max", "5"}, "spool F 5 4194304");
        row("max with =", {"spool", "--max=0", "F"}, "spool F 0 4194304");
        row("max-bytes with a unit", {"spool", "--max-bytes", "3k", "F"}, "spool F 1000 3072");
        row("help anywhere", {"send", "C", "--help"}, "help");
        row("version anywhere", {"spool", "--version"}, "version");
        row("unknown option after --", {"send", "C", "f(QString)", "--", "str:--x"}, "send C f(QString) 00000006002d002d0078");
        row("wrong command's option", {"send", "C", "f()", "--json"}, "error: send takes no option --json");
        row("unknown option", {"channels", "--all"}, "error: unknown option --all");
        row("max without a value", {"spool", "F", "--max"}, "error: --max needs a value");
        row("max not a number", {"spool", "--max", "x", "F"}, "error: --max x: not a number of records");
        row("max-bytes not a size", {"spool", "--max-bytes", "3q", "F"}, "error: --max-bytes 3q: not a size (N, Nk, NM or NG)");
        row("max without a file", {"spool", "--max", "3"}, "error: --max bounds what spool FILE prints, without --take");
        row("max with take", {"spool", "--take", "--max", "3", "F"}, "error: --max bounds what spool FILE prints, without --take");
        row("a value where none is taken", {"send", "--raw=yes", "C", "f()"}, "error: --raw takes no value");
    }
    void optionsStandAnywhere()
    {
        QFETCH(QList<QByteArray>, args);
        QFETCH(QString, parsed);
        QString error;
        const std::optional<QCopCommand::Command> command = QCopCommand::parse(args, &error);
        QString got;
        if (!command) {
            got = QStringLiteral("error: ") + error;
        } else if (command->verb == QCopCommand::Command::Help || command->verb == QCopCommand::Command::Version) {
            got = command->verb == QCopCommand::Command::Help ? QStringLiteral("help") : QStringLiteral("version");
        } else if (command->verb == QCopCommand::Command::Send) {
            got = QStringLiteral("send%1%2 %3 %4 %5")
                      .arg(command->raw ? QStringLiteral(" raw") : QString(), command->queued ? QStringLiteral(" queued") : QString(),
                           QString::fromLatin1(command->channel), QString::fromLatin1(command->message),
                           QString::fromLatin1(command->data.toHex()));
        } else if (command->verb == QCopCommand::Command::Monitor) {
            got = QStringLiteral("monitor%1 %2").arg(command->json ? QStringLiteral(" json") : QString(),
                                                     QString::fromLatin1(command->channels.join(' ')));
        } else if (command->verb == QCopCommand::Command::Spool) {
            got = QStringLiteral("spool %1 %2 %3").arg(QString::fromLatin1(command->file)).arg(command->maxRecords).arg(command->maxBytes);
        }
        QCOMPARE(got, parsed);
    }

    void rawSendsUncheckedArguments()
    {
        auto listening = listener({"EZX/Unchecked"});
        const Run ran = qcop({"send", "--raw", "EZX/Unchecked", "f(QColor)", "raw:0102", "int:3"});
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(printedBeforeMarker(*listening, "EZX/Unchecked"), QStringList{"EZX/Unchecked f(QColor) raw:0102" "00000003"});
        // The option after the arguments is still the option.
        const Run after = qcop({"send", "EZX/Unchecked", "g(QColor)", "--raw", "raw:00"});
        QVERIFY2(after.exitCode == 0, after.err.constData());
        QCOMPARE(printedBeforeMarker(*listening, "EZX/Unchecked").value(1), QStringLiteral("EZX/Unchecked g(QColor) raw:00"));
    }

    // The example application prints what reaches it as qcop listen does: a forged
    // second line stays inside the first.
    void exampleApplicationPrintsTheSameLines()
    {
        Child app(QStringLiteral(EXAMPLE_BIN));
        const QByteArray channel = appChannel(app.pid());
        QVERIFY(app.waitForLine(QStringLiteral("listening on ") + QString::fromLatin1(channel)));
        const QByteArray forged = "x()\nEZX/Application/kvm quickQuit()";
        const QByteArray text = encode(QStringLiteral("a\nb \"c\""));
        QCopChannel::send(channel, forged);
        QCopChannel::send(channel, "note(QString)", text);
        QCOMPARE(printedBeforeMarker(app, channel),
                 (QStringList{QStringLiteral("listening on ") + QString::fromLatin1(channel), QCopArgs::line(channel, forged, {}),
                              QCopArgs::line(channel, "note(QString)", text)}));
        QCOMPARE(QCopArgs::line(channel, "note(QString)", text),
                 QString::fromLatin1(channel) + QStringLiteral(" note(QString) str:\"a\\nb \\\"c\\\"\""));
    }

    void helpListsStatusesAndEveryType()
    {
        const Run ran = qcop({"--help"});
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(ran.err, QByteArray());
        QVERIFY(ran.out.startsWith("usage: qcop"));
        QVERIFY(ran.out.contains("Exit status:"));
        for (const char *status : {"  0  ", "  1  ", "  2  ", "  3  ", "  4  "})
            QVERIFY2(ran.out.contains(status), status);
        for (const char *type : {"int:N", "uint:N", "bool:", "double:X", "str:TEXT", "(QString)", "cstr:TEXT", "(QCString)",
                                 "bytes:HEX", "strlist:", "(QStringList)", "point:X,Y", "size:WxH", "rect:X,Y,WxH", "raw:HEX"})
            QVERIFY2(ran.out.contains(type), type);
    }

    void versionGoesToStandardOutput()
    {
        const Run ran = qcop({"--version"});
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(ran.out, QByteArray("qcop " EZX_PROJECT_VERSION "\n"));
        QCOMPARE(ran.err, QByteArray());
    }

    // --- without a usable bus ------------------------------------------------

    void everyBusCommandFailsWithoutAUsableBus_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("address"); // null: none set
        QTest::addColumn<OtherBus *>("stopped"); // a bus stopped while qcop runs
        QTest::addColumn<QByteArray>("message");
        const QList<QStringList> commands{{"send", "EZX/System", "raise()"},
                                          {"listen", "EZX/System"},
                                          {"registered", "EZX/System"},
                                          {"monitor"},
                                          {"channels", "--json"}};
        const struct
        {
            const char *name;
            QString address;
            OtherBus *stopped;
            const char *message;
        } buses[] = {
            {"none", QString(), nullptr,
             "qcop: no session bus: neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set\n"},
            {"no socket", QStringLiteral("unix:path=/nonexistent/bus"), nullptr,
             "qcop: no session bus: unix:path=/nonexistent/bus: No such file or directory\n"},
            {"refusing", QString::fromLatin1(m_refusing.address()), nullptr,
             "qcop: the session bus refused the connection\n"},
            {"stopped", QString::fromLatin1(m_stopped.address()), &m_stopped, "qcop: the session bus does not answer\n"},
            {"garbage address", QStringLiteral("garbage"), nullptr,
             "qcop: no session bus: DBUS_SESSION_BUS_ADDRESS \"garbage\" is not a D-Bus address (TRANSPORT:KEY=VALUE,...)\n"},
            {"unusable address", QStringLiteral("unix:"), nullptr,
             "qcop: no session bus: DBUS_SESSION_BUS_ADDRESS \"unix:\" is not an address sd-bus can connect to (Invalid argument)\n"},
        };
        for (const auto &bus : buses) {
            for (const QStringList &command : commands)
                QTest::addRow("%s, %s", bus.name, qPrintable(command.first()))
                    << command << bus.address << bus.stopped << QByteArray(bus.message);
        }
    }
    void everyBusCommandFailsWithoutAUsableBus()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, address);
        QFETCH(OtherBus *, stopped);
        QFETCH(QByteArray, message);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        if (!address.isNull())
            env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        if (stopped)
            stopped->signal(SIGSTOP);
        QElapsedTimer timer;
        timer.start();
        const Run ran = run(QStringLiteral(QCOP_BIN), args, env, 20000);
        if (stopped)
            stopped->signal(SIGCONT);
        QCOMPARE(ran.exitCode, 1);
        // One line: the service's own warning says nothing more.
        QCOMPARE(ran.err, message);
        QCOMPARE(ran.out, QByteArray());
        QVERIFY2(timer.elapsed() < 5000, "a bus that does not answer kept qcop waiting");
    }

    // A queued message needs no bus: it waits in the spool file.
    void queuedSendWithoutABusSpools()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        const QByteArray channel = AppChannel::ofName("nobus" + QByteArray::number(::getpid()));
        const QString spool = QString::fromLatin1(QCopSpoolFile::pathFor(channel));
        const Run ran = qcop({"send", "--queued", QString::fromLatin1(channel), "f(int)", "int:7"}, env);
        QCOMPARE(ran.exitCode, 0);
        QVERIFY2(ran.err.isEmpty(), "a spooled message needs no bus: no word of it");
        QCOMPARE(readFile(spool), spoolRecord(channel, "f(int)", encode(qint32(7))));
        QFile::remove(spool);
    }

    void registeredHasAStatusOfItsOwn()
    {
        auto listening = listener({"EZX/Held"});
        QCOMPARE(qcop({"registered", "EZX/Held"}).exitCode, 0);
        const Run free = qcop({"registered", "EZX/Free"});
        QCOMPARE(free.exitCode, 4);
        QCOMPARE(free.err, QByteArray());
    }

    // --- send -> listen ------------------------------------------------------

    void everyTypeMakesTheRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QList<QByteArray>>("args");
        QTest::addColumn<QString>("printed");
        auto row = [](const char *name, const char *message, QList<QByteArray> args, const char *printed) {
            QTest::newRow(name) << QByteArray(message) << args << QString::fromUtf8(printed);
        };
        row("no arguments", "raise()", {}, "");
        row("int extremes", "f(int,int,int)", {"int:-2147483648", "int:0", "int:2147483647"},
            "int:-2147483648 int:0 int:2147483647");
        row("uint largest", "f(uint)", {"uint:4294967295"}, "uint:4294967295");
        row("bools", "f(bool,bool)", {"bool:true", "bool:false"}, "bool:true bool:false");
        row("NaN and infinities", "f(double,double,double)", {"double:nan", "double:inf", "double:-inf"},
            "double:nan double:inf double:-inf");
        row("negative zero, tiny, tenth", "f(double,double,double)", {"double:-0", "double:1e-300", "double:0.1"},
            "double:-0 double:1e-300 double:0.1");
        row("empty str", "f(QString)", {"str:"}, "str:\"\"");
        row("str as typed", "f(QString)", {"str:a b"}, "str:\"a b\"");
        row("str quoted", "f(QString)", {"str:\"line\\nnext \\\"q\\\" \\\\ \\x1b \\ud800\""},
            "str:\"line\\nnext \\\"q\\\" \\\\ \\x1b \\ud800\"");
        row("str beyond ASCII", "f(QString)", {"str:é\xf0\x9f\x98\x80"}, "str:\"é\xf0\x9f\x98\x80\"");
        row("str that hides and reorders", "f(QString)", {"str:a\u202e\u200b\u00adb"}, "str:\"a\\u202e\\u200b\\u00adb\"");
        row("cstr that reorders", "f(QCString)", {"cstr:a\u202eb"}, "cstr:\"a\\xe2\\x80\\xaeb\"");
        row("cstr bytes", "f(QCString)", {"cstr:\"\\xff\\x01 \\xe9\""}, "cstr:\"\\xff\\x01 \\xe9\"");
        row("empty cstr", "f(QCString)", {"cstr:"}, "cstr:\"\"");
        row("bytes 0xff", "f(QByteArray)", {"bytes:ff00ff"}, "bytes:ff00ff");
        row("empty bytes", "f(QByteArray)", {"bytes:"}, "bytes:");
        row("strlist of none", "f(QStringList)", {"strlist:"}, "strlist:");
        row("strlist of one empty", "f(QStringList)", {"strlist:\"\""}, "strlist:\"\"");
        row("strlist quoted", "f(QStringList)", {"strlist:\"a,b\",\"c\\n\""}, "strlist:\"a,b\",\"c\\n\"");
        row("negative point", "f(QPoint)", {"point:-1,-2"}, "point:-1,-2");
        row("empty size", "f(QSize)", {"size:0x0"}, "size:0x0");
        row("rect of the whole range", "f(QRect)", {"rect:-2147483648,0,4294967296x1"}, "rect:-2147483648,0,4294967296x1");
        row("empty rect", "f(QRect)", {"rect:-5,-5,0x0"}, "rect:-5,-5,0x0");
        row("raw beside typed", "f(int,QString)", {"int:1", "raw:00000000"}, "int:1 str:\"\"");
        row("all at once", "f(int,QString,bool,QPoint)", {"int:-1", "str:x", "bool:true", "point:0,0"},
            "int:-1 str:\"x\" bool:true point:0,0");
    }
    void everyTypeMakesTheRoundTrip()
    {
        QFETCH(QByteArray, message);
        QFETCH(QList<QByteArray>, args);
        QFETCH(QString, printed);
        if (!m_roundTrip)
            m_roundTrip = listener({"EZX/RoundTrip"});
        QStringList command{"send", "EZX/RoundTrip", QString::fromLatin1(message)};
        command += stringsOf(args);
        const Run sent = qcop(command);
        QVERIFY2(sent.exitCode == 0, sent.err.constData());
        const QString line = QStringLiteral("EZX/RoundTrip ") + QString::fromLatin1(message)
                             + (printed.isEmpty() ? QString() : QLatin1Char(' ') + printed);
        const QStringList printedSoFar = printedBeforeMarker(*m_roundTrip, "EZX/RoundTrip");
        const QStringList printedNow = printedSoFar.mid(m_roundTripsSeen);
        m_roundTripsSeen = printedSoFar.size();
        QCOMPARE(printedNow, QStringList{line});
        // The line gives back the very block that was sent.
        QString error;
        const std::optional<QCopArgs::Message> back = QCopArgs::parseLine(line.toUtf8(), &error);
        QVERIFY2(back, qPrintable(error));
        QCOMPARE(back->data.toHex(), hexOf(args));
    }

    // A bus that makes no monitors is watched through match rules: the same lines.
    void monitorWatchesABusThatMakesNoMonitors()
    {
        Child watching(QStringLiteral(QCOP_BIN), {QStringLiteral("monitor")}, m_noMonitors.environment());
        QByteArray err;
        QDeadlineTimer deadline(10000);
        while (!err.contains("qcop: monitoring\n") && !deadline.hasExpired() && watching.process().state() == QProcess::Running) {
            watching.process().waitForReadyRead(100);
            err += watching.process().readAllStandardError();
        }
        QVERIFY2(err == "qcop: the bus makes no monitor (org.freedesktop.DBus.Error.AccessDenied): watching through match rules\n"
                 "qcop: monitoring\n",
                 err.constData());
        const Run sent = run(QStringLiteral(QCOP_BIN), {"send", "EZX/Elsewhere", "f(int)", "int:9"}, m_noMonitors.environment());
        QCOMPARE(sent.exitCode, 0);
        QVERIFY(QTest::qWaitFor([&] { return !watching.lines(0).isEmpty(); }, 10000));
        QVERIFY2(watching.lines(1).value(0).endsWith(QLatin1String(" EZX/Elsewhere f(int) int:9")),
                 qPrintable(watching.lines(1).value(0)));
    }

    void monitorEndsWhenTheBusGoes()
    {
        QTemporaryDir dir;
        OtherBus bus;
        QVERIFY(bus.start(dir.path(), OtherBus::Plain));
        QProcess watching;
        watching.setProcessEnvironment(bus.environment());
        watching.start(QStringLiteral(QCOP_BIN), {QStringLiteral("monitor")});
        QVERIFY(watching.waitForStarted(10000));
        QByteArray err;
        QDeadlineTimer deadline(10000);
        while (!err.contains("qcop: monitoring\n") && !deadline.hasExpired() && watching.state() == QProcess::Running) {
            watching.waitForReadyRead(100);
            err += watching.readAllStandardError();
        }
        QCOMPARE(err, QByteArray("qcop: monitoring\n"));
        bus.stop();
        QVERIFY(watching.waitForFinished(10000));
        QCOMPARE(watching.exitCode(), 1);
        QCOMPARE(watching.readAllStandardError(), QByteArray("qcop: the session bus went away\n"));
    }

    // --- spool files ---------------------------------------------------------

    void spoolPrintsEveryRecordAndWhatTheFileIs()
    {
        const QString path = m_dir.filePath(QStringLiteral("good"));
        QVERIFY(writeFile(path, spoolRecord("EZX/Application/kvm", "ReturnToIdle(int)", encode(qint32(-5000)))
                                    + spoolRecord("EZX/Application/kvm", "raise()", QByteArray())));
        const Run ran = qcop({QStringLiteral("spool"), path});
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(ran.out, QByteArray("EZX/Application/kvm ReturnToIdle(int) int:-5000\nEZX/Application/kvm raise()\n"));
        QVERIFY2(freshAge(ran.err).startsWith("qcop: " + path.toLocal8Bit() + " records=2 age=Ns owner="), ran.err.constData());
        QVERIFY2(ran.err.endsWith(" waiting\n"), ran.err.constData());
    }

    void malformedSpoolIsRefusedWithItsOffset_data()
    {
        const QByteArray good = spoolRecord("EZX/Application/kvm", "raise()", QByteArray());
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("whole");
        QTest::addColumn<QString>("error");
        QTest::newRow("torn length") << good + QByteArray::fromHex("0000") << 1 << "torn record at offset 40";
        QTest::newRow("torn record") << good + good.left(30) << 1 << "message at offset 64 claims 8 bytes, 2 are left";
        QTest::newRow("huge length") << QByteArray::fromHex("ffffffff00") << 0 << "channel at offset 0 claims 4294967295 bytes, more than 65536 may be";
        QTest::newRow("no NUL") << QByteArray::fromHex("00000001410000000100") << 0 << "channel at offset 0 is not a NUL-terminated string";
        QTest::newRow("empty string field") << QByteArray::fromHex("00000000") << 0 << "channel at offset 0 is not a NUL-terminated string";
        QTest::newRow("torn data") << good.left(good.size() - 1) << 0 << "torn data length at offset 36";
    }
    void malformedSpoolIsRefusedWithItsOffset()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, whole);
        QFETCH(QString, error);
        const SpoolContents contents = readSpool(bytes);
        QCOMPARE(contents.records.size(), whole);
        QCOMPARE(contents.error, error);

        const QString path = m_dir.filePath(QStringLiteral("bad"));
        QVERIFY(writeFile(path, bytes));
        const Run ran = qcop({QStringLiteral("spool"), path});
        QCOMPARE(ran.exitCode, 1);
        QCOMPARE(ran.out.count('\n'), whole);
        QVERIFY2(ran.err.contains(error.toLocal8Bit()), ran.err.constData());
    }

    void unreadableSpoolFile_data()
    {
        QTest::addColumn<UnreadablePath>("unreadable");
        QTest::newRow("missing") << &pathOfAMissingFile;
        QTest::newRow("directory") << &pathOfADirectory;
        // Neither blocks, nor is read without end.
        QTest::newRow("FIFO") << &pathOfAFifo;
        QTest::newRow("endless device") << &pathOfAnEndlessDevice;
    }
    void unreadableSpoolFile()
    {
        QFETCH(UnreadablePath, unreadable);
        QString path;
        unreadable(m_dir, &path);
        if (QTest::currentTestFailed())
            return;
        const Run ran = qcop({QStringLiteral("spool"), path});
        QCOMPARE(ran.exitCode, 1);
        QVERIFY2(ran.err.startsWith("qcop: cannot read"), ran.err.constData());
    }

    // Every spool file of /tmp (the test's own), with what a receiver would make of it.
    void spoolListsEveryFile()
    {
        // A file holds its own channel's records: a receiver would take any other for torn.
        const auto make = [&](const char *name, int records, QFile::Permissions perms) {
            const QString path = QStringLiteral("/tmp/qcop-msg-") + QLatin1String(name);
            const QByteArray record = spoolRecord(AppChannel::ofName(name), "raise()", QByteArray());
            QFile::remove(path);
            return writeFile(path, record.repeated(records), perms) ? path : QString();
        };
        const QString fresh = make("fresh", 2, kOwnerReads);
        const QString stale = make("stale", 1, kOwnerReads);
        const QString shared = make("shared", 1, kOwnerReads | QFile::WriteOther);
        const QString blank = make("with blank", 0, kOwnerReads);
        const QString torn = make("torn", 1, kOwnerReads);
        QVERIFY(!fresh.isEmpty() && !stale.isEmpty() && !shared.isEmpty() && !blank.isEmpty() && !torn.isEmpty());
        QFile tornFile(torn);
        const QByteArray tornRecord = spoolRecord("EZX/Application/torn", "raise()", QByteArray());
        QVERIFY(tornFile.open(QIODevice::Append) && tornFile.write(tornRecord.left(7)) == 7);
        tornFile.close();
        const time_t then = ::time(nullptr) - 120;
        const struct timespec times[2] = {{then, 0}, {then, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, "/tmp/qcop-msg-stale", times, 0), 0);
        QVERIFY(QFile::link(fresh, QStringLiteral("/tmp/qcop-msg-link")));

        const Run ran = qcop({QStringLiteral("spool")});
        QCOMPARE(ran.exitCode, 0);
        const passwd *me = ::getpwuid(::getuid());
        const QByteArray owner = me ? QByteArray(me->pw_name) : QByteArray::number(::getuid());
        const QList<QByteArray> lines = ran.out.split('\n');
        const auto lineOf = [&](const char *start) {
            for (const QByteArray &line : lines) {
                if (line.startsWith(start))
                    return line;
            }
            return QByteArray();
        };
        QCOMPARE(freshAge(lineOf("/tmp/qcop-msg-fresh ")), "/tmp/qcop-msg-fresh EZX/Application/fresh records=2 age=Ns owner=" + owner + " waiting");
        QVERIFY2(lineOf("/tmp/qcop-msg-stale ").startsWith("/tmp/qcop-msg-stale EZX/Application/stale records=1 age=12"),
                 ran.out.constData());
        QVERIFY(lineOf("/tmp/qcop-msg-stale ").endsWith(" stale"));
        QVERIFY(lineOf("/tmp/qcop-msg-shared ").endsWith(" unused \"others may write it (mode 0602)\""));
        QVERIFY(lineOf("/tmp/qcop-msg-link ").endsWith(" unused \"a symbolic link, which no receiver follows\""));
        QVERIFY2(lineOf("/tmp/qcop-msg-torn ").contains(" records=1+torn "), ran.out.constData());
        QCOMPARE(freshAge(lineOf("\"/tmp/qcop-msg-with blank\" ")),
                 "\"/tmp/qcop-msg-with blank\" \"EZX/Application/with blank\" records=0 age=Ns owner=" + owner + " waiting");
        for (const char *name : {"fresh", "stale", "shared", "with blank", "link", "torn"})
            QFile::remove(QStringLiteral("/tmp/qcop-msg-") + QLatin1String(name));
    }

    // What a receiver would refuse, qcop spool FILE does not read, and says why in one
    // line; the receiver's own verdict on the same file holds the two together.
    void spoolReadsOnlyWhatAReceiverWould_data()
    {
        QTest::addColumn<PlantRefused>("plant");
        QTest::addColumn<bool>("asRoot"); // only root can plant it
        QTest::addColumn<QByteArray>("why");
        QTest::newRow("symbolic link") << &plantSymbolicLink << false
                                       << QByteArray("a symbolic link, which no receiver follows");
        QTest::newRow("others may write it") << &plantFileOthersMayWrite<0606> << false
                                             << QByteArray("others may write it (mode 0606)");
        QTest::newRow("the group may write it") << &plantFileOthersMayWrite<0620> << false
                                                << QByteArray("others may write it (mode 0620)");
        QTest::newRow("two links") << &plantHardLink << false << QByteArray("has 2 links");
        QTest::newRow("another user's") << &plantAnotherUsersFile << true << QByteArray("owned by ");
        QTest::newRow("FIFO") << &plantFifo << false << QByteArray("not a regular file");
    }
    void spoolReadsOnlyWhatAReceiverWould()
    {
        QFETCH(PlantRefused, plant);
        QFETCH(bool, asRoot);
        QFETCH(QByteArray, why);
        if (asRoot)
            EZX_REQUIRE_ROOT("give a file to another user");
        const QByteArray channel = AppChannel::ofName("refused" + QByteArray::number(::getpid()));
        const QString path = QString::fromLatin1(QCopSpoolFile::pathFor(channel));
        const QString target = m_dir.filePath(QStringLiteral("refused-target"));
        QFile::remove(path);
        QFile::remove(target);
        plant(path, target, spoolRecord(channel, "raise()", QByteArray()));
        if (QTest::currentTestFailed())
            return;
        const Run ran = qcop({QStringLiteral("spool"), path});
        QCOMPARE(ran.exitCode, 1);
        QCOMPARE(ran.out, QByteArray());
        const QByteArray line = "qcop: cannot read " + path.toLocal8Bit() + ": a receiver would refuse it: " + why;
        QVERIFY2(ran.err.startsWith(line) && ran.err.count('\n') == 1, ran.err.constData());
        const Run took = qcop({QStringLiteral("spool"), QStringLiteral("--take"), path});
        QCOMPARE(took.exitCode, 1);
        QCOMPARE(took.err, "qcop: cannot take " + ran.err.mid(qsizetype(strlen("qcop: cannot read "))));

        QCopSpoolFile receiver;
        QCOMPARE(receiver.openToTake(path.toLocal8Bit(), QCopSpoolFile::IfMissing::ReturnMissing, 0,
                                     QCopSpoolFile::Access::Read),
                 QCopSpoolFile::Opened::Refused);
        QFile::remove(path);
        QFile::remove(target);
    }

    // At most --max records and --max-bytes of lines; a line says where it stopped, and
    // the facts still count the whole file.
    void spoolStopsAtItsBounds_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("records");
        QTest::addColumn<int>("printed");
        QTest::addColumn<QByteArray>("stopped");
        // Each line is "EZX/Application/bounds f(int) int:N" and its end: 36 bytes.
        QTest::newRow("within the defaults") << QStringList{} << 5 << 5 << QByteArray();
        QTest::newRow("--max 2") << QStringList{"--max", "2"} << 5 << 2 << QByteArray("stopped at --max 2");
        QTest::newRow("--max 0") << QStringList{"--max=0"} << 5 << 0 << QByteArray("stopped at --max 0");
        QTest::newRow("--max-bytes for three lines") << QStringList{"--max-bytes", "108"} << 5 << 3
                                                     << QByteArray("stopped at --max-bytes 108 (the next line takes 36)");
        QTest::newRow("the default number") << QStringList{} << 1005 << 1000 << QByteArray("stopped at --max 1000");
    }
    void spoolStopsAtItsBounds()
    {
        QFETCH(QStringList, options);
        QFETCH(int, records);
        QFETCH(int, printed);
        QFETCH(QByteArray, stopped);
        const QString path = m_dir.filePath(QStringLiteral("bounds"));
        QByteArray bytes;
        for (int i = 0; i < records; ++i)
            bytes += spoolRecord("EZX/Application/bounds", "f(int)", encode(qint32(i % 10)));
        QVERIFY(writeFile(path, bytes, kOwnerReads));
        const Run ran = qcop(QStringList{QStringLiteral("spool"), path} + options);
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(ran.out.count('\n'), printed);
        const QList<QByteArray> err = ran.err.split('\n');
        if (stopped.isEmpty()) {
            QCOMPARE(err.size(), 2);
        } else {
            QCOMPARE(err.value(0), "qcop: " + path.toLocal8Bit() + ": printed " + QByteArray::number(printed) + " of "
                                       + QByteArray::number(records) + " records, " + stopped);
        }
        QVERIFY2(err.value(err.size() - 2).contains(" records=" + QByteArray::number(records) + " "), ran.err.constData());
    }

    // A file planted to flood: a record as large as the bus carries, in holes that cost
    // the disk nothing, prints nothing past the default bound.
    void spoolDoesNotFloodWithALargeRecord()
    {
        const QString path = m_dir.filePath(QStringLiteral("flood"));
        const QByteArray head = spoolRecord("EZX/Application/flood", "f(QByteArray)", QByteArray());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The record's data block: a length of 64 MiB, then holes.
        const QByteArray prefix = head.left(head.size() - 4);
        const qint64 size = qint64(64) << 20;
        QByteArray length(4, '\0');
        qToBigEndian(quint32(size), length.data());
        QVERIFY(file.write(prefix + length) == prefix.size() + 4);
        QVERIFY(file.resize(file.size() + size));
        file.close();
        QVERIFY(QFile::setPermissions(path, kOwnerReads));
        const Run ran = qcop({QStringLiteral("spool"), path});
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(ran.out, QByteArray());
        QVERIFY2(ran.err.startsWith("qcop: " + path.toLocal8Bit() + ": printed 0 of 1 records, stopped at --max-bytes 4194304 (the next line takes 134217"),
                 ran.err.constData());
    }

    void spoolMarksAStaleFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("old"));
        QVERIFY(writeFile(path, spoolRecord("EZX/Application/kvm", "raise()", QByteArray()), kOwnerReads));
        const time_t then = ::time(nullptr) - 3600;
        const struct timespec times[2] = {{then, 0}, {then, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, path.toLocal8Bit().constData(), times, 0), 0);
        const Run ran = qcop({QStringLiteral("spool"), path});
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(ran.out, QByteArray("EZX/Application/kvm raise()\n"));
        // The age is counted when qcop runs: a slow machine may add seconds, never a minute.
        static const QRegularExpression line(QStringLiteral(" records=1 age=36[0-5][0-9]s .* stale\n$"));
        QVERIFY2(line.match(QString::fromLocal8Bit(ran.err)).hasMatch(), ran.err.constData());
    }

    void spoolIsReadARecordAtATime()
    {
        // 20,000 records of 5 kB: a file of 100 MB, read in a few MB.
        const QString path = m_dir.filePath(QStringLiteral("large"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray record = spoolRecord("EZX/Application/kvm", "f(QByteArray)", encode(QByteArray(5000, 'x')));
        for (int i = 0; i < 20000; ++i)
            QCOMPARE(file.write(record), record.size());
        file.close();
        const QString baseline = m_dir.filePath(QStringLiteral("small"));
        QVERIFY(writeFile(baseline, record));
        QList<QByteArray> entries;
        for (const QString &entry : forMeasuredMemory().toStringList())
            entries.append(entry.toLocal8Bit());
        std::vector<char *> envp;
        for (QByteArray &entry : entries)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const auto peak = [&envp](const QString &spool) {
            const QByteArray arg = spool.toLocal8Bit();
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
                ::execle(QCOP_BIN, QCOP_BIN, "spool", arg.constData(), static_cast<char *>(nullptr), envp.data());
                ::_exit(127);
            }
            int status = 0;
            struct rusage usage;
            if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return -1L;
            return usage.ru_maxrss;
        };
        const long oneRecordKb = peak(baseline);
        const long largeKb = peak(path);
        qInfo("qcop spool: %ld KB at its peak for one record, %ld KB for 100 MB of them", oneRecordKb, largeKb);
        QVERIFY(oneRecordKb > 0 && largeKb > 0);
        QVERIFY2(largeKb < oneRecordKb + 10 * 1024, "memory grows with the file");
    }

    void takePrintsThenEmptiesTheFile()
    {
        const QString path = m_dir.filePath(QStringLiteral("taken"));
        QVERIFY(writeFile(path, spoolRecord("EZX/Application/kvm", "a()", QByteArray())
                                    + spoolRecord("EZX/Application/kvm", "b(int)", encode(qint32(2)))));
        const Run first = qcop({QStringLiteral("spool"), QStringLiteral("--take"), path});
        QCOMPARE(first.exitCode, 0);
        QCOMPARE(first.out, QByteArray("EZX/Application/kvm a()\nEZX/Application/kvm b(int) int:2\n"));
        QCOMPARE(readFile(path), QByteArray());
        const Run second = qcop({QStringLiteral("spool"), QStringLiteral("--take"), path});
        QCOMPARE(second.exitCode, 0);
        QCOMPARE(second.out, QByteArray());
    }

    // One line, naming the real reason: the spool file's lock, its owner and mode, or
    // that nothing replays a process's own channel (spooled all the same, status 0).
    void queuedSendTellsWhatBecameOfIt_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<PlantForSender>("plant"); // what lies at the spool path
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArrayList>("said"); // all of it in the one line
        QTest::newRow("held by another process") << QByteArray("held") << &plantLockedFile << 3
                                                 << QByteArrayList{"dropped: /tmp/qcop-msg-held is held by another "
                                                                   "process for over 20 ms"};
        QTest::newRow("writable by others") << QByteArray("open") << &plantFileAnyoneMayWrite << 3
                                            << QByteArrayList{"dropped: /tmp/qcop-msg-open is not a spool file to use "
                                                              "(writable by others; owner ",
                                                              "mode 0666)"};
        QTest::newRow("a symbolic link") << QByteArray("link") << &plantSymbolicLinkForSender << 3
                                         << QByteArrayList{"dropped: /tmp/qcop-msg-link is not a spool file to use "
                                                           "(a symbolic link;"};
        QTest::newRow("a pid channel") << QByteArray("99999") << &plantNothing << 0
                                       << QByteArrayList{"warning: raise() to EZX/Application/99999 spooled, but "
                                                         "EZX/Application/99999 is a process's own channel, and "
                                                         "nothing replays what is spooled for it"};
    }
    void queuedSendTellsWhatBecameOfIt()
    {
        QFETCH(QByteArray, name);
        QFETCH(PlantForSender, plant);
        QFETCH(int, status);
        QFETCH(QByteArrayList, said);
        const QByteArray channel = AppChannel::ofName(name);
        const QString spool = QString::fromLatin1(QCopSpoolFile::pathFor(channel));
        const SpoolGuard guard(spool);
        QVERIFY2(guard.isValid(), qPrintable(guard.errorString()));
        std::unique_ptr<Child> locker;
        plant(spool, m_dir, &locker);
        if (QTest::currentTestFailed())
            return;
        const Run sent = qcop({QStringLiteral("send"), QStringLiteral("--queued"), QString::fromLatin1(channel),
                               QStringLiteral("raise()")});
        QCOMPARE(sent.exitCode, status);
        QCOMPARE(sent.err.count('\n'), 1);
        for (const QByteArray &part : said)
            QVERIFY2(sent.err.contains(part), sent.err.constData());
        if (status == 0)
            QCOMPARE(readFile(spool), spoolRecord(channel, "raise()", QByteArray()));
    }
};

EZX_TEST_MAIN(TestQCopTool)
#include "tst_qcoptool.moc"
