#include "ZMsg.h"
#include "qcopargs.h"
#include "testsupport.h"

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
        QVERIFY(writeFile(path, ZMsg::spoolRecord("EZX/Application/kvm", "ReturnToIdle(int)", encode(qint32(-5000)))
                                    + ZMsg::spoolRecord("EZX/Application/kvm", "raise()", QByteArray())));
        const Run ran = qcop({QStringLiteral("spool"), path});
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(ran.out, QByteArray("EZX/Application/kvm ReturnToIdle(int) int:-5000\nEZX/Application/kvm raise()\n"));
    }

    void malformedSpoolIsRefusedWithItsOffset_data()
    {
        const QByteArray good = ZMsg::spoolRecord("EZX/Application/kvm", "raise()", QByteArray());
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("whole");
        QTest::addColumn<QString>("error");
        QTest::newRow("torn length") << good + QByteArray::fromHex("0000") << 1 << "torn channel length at offset 40";
        QTest::newRow("torn record") << good + good.left(30) << 1 << "message at offset 64 claims 8 bytes, 2 are left";
        QTest::newRow("huge length") << QByteArray::fromHex("ffffffff00") << 0 << "channel at offset 0 claims 4294967295 bytes, 1 are left";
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
    }
    void unreadableSpoolFile()
    {
        QFETCH(QString, name);
        const Run ran = qcop({QStringLiteral("spool"), name.isEmpty() ? m_dir.path() : m_dir.filePath(name)});
        QCOMPARE(ran.exitCode, 1);
        QVERIFY2(ran.err.startsWith("qcop: cannot read"), ran.err.constData());
    }
};

EZX_TEST_MAIN(TestQCopTool)
#include "tst_qcoptool.moc"
