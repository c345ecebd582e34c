#include "ZMsg.h"
#include "qcopargs.h"
#include "qcopspoolfile.h"
#include "testsupport.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace TestSupport;

class TestQCopTool : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    Run qcop(const QStringList &args) { return run(QStringLiteral(QCOP_BIN), args); }

private slots:
    void encodesTypedArguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("hex");
        QTest::newRow("none") << QStringList{} << QByteArray("");
        QTest::newRow("int") << QStringList{"int:-5000"} << QByteArray("ffffec78");
        QTest::newRow("str") << QStringList{"str:Hi"} << QByteArray("0000000400480069");
        QTest::newRow("empty str") << QStringList{"str:"} << QByteArray("00000000");
        QTest::newRow("bytes") << QStringList{"bytes:ff00"} << QByteArray("00000002ff00");
        QTest::newRow("two") << QStringList{"int:1", "int:2"} << QByteArray("0000000100000002");
    }
    void encodesTypedArguments()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, hex);
        QString error;
        const std::optional<QByteArray> data = QCopArgs::encode(args, &error);
        QVERIFY2(data, qPrintable(error));
        QCOMPARE(data->toHex(), hex);
    }

    void describesDataByItsSignature_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("hex");
        QTest::addColumn<QString>("text");
        QTest::newRow("int") << QByteArray("ReturnToIdle(int)") << QByteArray("ffffec78") << "int:-5000";
        QTest::newRow("no args") << QByteArray("raise()") << QByteArray("") << "";
        QTest::newRow("mixed") << QByteArray("f(int, QString)") << QByteArray("00000007000000020041") << "int:7 str:A";
        QTest::newRow("too short") << QByteArray("f(int)") << QByteArray("ffff") << "bytes:ffff";
        QTest::newRow("left over") << QByteArray("f(int)") << QByteArray("0000000100") << "bytes:0000000100";
        QTest::newRow("unknown type") << QByteArray("f(QPoint)") << QByteArray("01") << "bytes:01";
        QTest::newRow("no signature") << QByteArray("odd") << QByteArray("01") << "bytes:01";
    }
    void describesDataByItsSignature()
    {
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, hex);
        QFETCH(QString, text);
        QCOMPARE(QCopArgs::describe(message, QByteArray::fromHex(hex)), text);
    }

    void badCommandLinesExitWithTwo_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("nothing") << QStringList{};
        QTest::newRow("unknown verb") << QStringList{"shout"};
        QTest::newRow("send without message") << QStringList{"send", "EZX/System"};
        QTest::newRow("bad int") << QStringList{"send", "C", "m(int)", "int:12x"};
        QTest::newRow("int too large") << QStringList{"send", "C", "m(int)", "int:4294967296"};
        QTest::newRow("odd hex") << QStringList{"send", "C", "m(QByteArray)", "bytes:abc"};
        QTest::newRow("not hex") << QStringList{"send", "C", "m(QByteArray)", "bytes:zz"};
        QTest::newRow("untyped") << QStringList{"send", "C", "m(int)", "5"};
        QTest::newRow("listen nothing") << QStringList{"listen"};
        QTest::newRow("registered two") << QStringList{"registered", "a", "b"};
        QTest::newRow("spool nothing") << QStringList{"spool"};
    }
    void badCommandLinesExitWithTwo()
    {
        QFETCH(QStringList, args);
        const Run ran = qcop(args);
        QCOMPARE(ran.exitCode, 2);
        QVERIFY(ran.err.startsWith("usage: qcop"));
        QVERIFY(ran.err.contains("\nqcop: "));
    }

    void spoolPrintsEveryRecord()
    {
        QVERIFY(m_dir.isValid());
        const QString path = m_dir.filePath(QStringLiteral("good"));
        QVERIFY(writeFile(path, spoolRecord("EZX/Application/kvm", "ReturnToIdle(int)", encode(qint32(-5000)))
                                    + spoolRecord("EZX/Application/kvm", "raise()", QByteArray())));
        const Run ran = qcop({QStringLiteral("spool"), path});
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(ran.out, QByteArray("EZX/Application/kvm ReturnToIdle(int) int:-5000\nEZX/Application/kvm raise()\n"));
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
        QTest::addColumn<QString>("name");
        QTest::newRow("missing") << "missing";
        QTest::newRow("directory") << "";
        // Neither blocks, nor is read without end.
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("endless device") << "/dev/zero";
    }
    void unreadableSpoolFile()
    {
        QFETCH(QString, name);
        const QString fifo = m_dir.filePath(QStringLiteral("fifo"));
        if (name == QLatin1String("fifo") && !QFileInfo::exists(fifo))
            QCOMPARE(::mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
        const QString path = name.isEmpty() ? m_dir.path() : name.startsWith(QLatin1Char('/')) ? name : m_dir.filePath(name);
        const Run ran = qcop({QStringLiteral("spool"), path});
        QCOMPARE(ran.exitCode, 1);
        QVERIFY2(ran.err.startsWith("qcop: cannot read"), ran.err.constData());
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
        const auto peak = [](const QString &spool) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, STDOUT_FILENO);
                const QByteArray arg = spool.toLocal8Bit();
                ::execl(QCOP_BIN, QCOP_BIN, "spool", arg.constData(), static_cast<char *>(nullptr));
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

    void queuedSendTellsADroppedMessage()
    {
        const QByteArray channel = "EZX/Application/dropped" + QByteArray::number(::getpid());
        const QString spool = QString::fromLatin1(QCopSpoolFile::pathFor(channel));
        Child locker(QStringLiteral(SPOOL_LOCKER_BIN), {spool});
        QCOMPARE(locker.lines(1), QStringList{"locked"});
        const QStringList args{QStringLiteral("send"), QStringLiteral("--queued"), QString::fromLatin1(channel),
                               QStringLiteral("raise()")};
        const Run dropped = qcop(args);
        QCOMPARE(dropped.exitCode, 3);
        QVERIFY2(dropped.err.contains("dropped"), dropped.err.constData());
        locker.kill();
        const Run spooled = qcop(args);
        QCOMPARE(spooled.exitCode, 0);
        QCOMPARE(readFile(spool), spoolRecord(channel, "raise()", QByteArray()));
        QFile::remove(spool);
    }

    void helpAndVersionGoToStandardOutput_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QByteArray>("starts");
        QTest::newRow("help") << "--help" << QByteArray("usage: qcop");
        QTest::newRow("version") << "--version" << QByteArray("qcop " EZX_PROJECT_VERSION "\n");
    }
    void helpAndVersionGoToStandardOutput()
    {
        QFETCH(QString, option);
        QFETCH(QByteArray, starts);
        const Run ran = qcop({option});
        QCOMPARE(ran.exitCode, 0);
        QVERIFY2(ran.out.startsWith(starts), ran.out.constData());
        QCOMPARE(ran.err, QByteArray());
    }
};

EZX_TEST_MAIN(TestQCopTool)
#include "tst_qcoptool.moc"
