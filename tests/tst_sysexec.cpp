#include "exec.h"
#include "testsupport.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

int waitStatus(int pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Probe output, "key value" lines, as a map.
QMap<QString, QString> facts(const QString &path)
{
    QMap<QString, QString> map;
    for (const QString &line : QString::fromLocal8Bit(readFile(path)).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype blank = line.indexOf(QLatin1Char(' '));
        map.insert(line.left(blank), blank < 0 ? QString() : line.mid(blank + 1));
    }
    return map;
}

int freeDescriptor(int from, int downTo)
{
    for (int fd = from; fd >= downTo; --fd) {
        if (::fcntl(fd, F_GETFD) < 0)
            return fd;
    }
    return -1;
}

class Niceness
{
public:
    explicit Niceness(int value) : m_saved(::getpriority(PRIO_PROCESS, 0)) { m_ok = ::setpriority(PRIO_PROCESS, 0, value) == 0; }
    ~Niceness() { ::setpriority(PRIO_PROCESS, 0, m_saved); }
    bool ok() const { return m_ok; }

private:
    int m_saved;
    bool m_ok;
};

} // namespace

class TestSysexec : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QString m_out;
    sysexec m_exec;

    QMap<QString, QString> runProbe(const QList<QByteArray> &args = {}, const QList<QByteArray> &env = {})
    {
        QFile::remove(m_out);
        const int pid = m_exec.doExec(QStringLiteral(PROBE_BIN), m_exec.ezxGid(), m_exec.ezxUid(), args, env);
        if (pid <= 0 || waitStatus(pid) != 0)
            return {};
        return facts(m_out);
    }

    Run ezxExec(const QStringList &args, const QStringList &asUser = {}, const QString &cwd = QString())
    {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("PROBE_OUT"), m_out);
        process.setProcessEnvironment(env);
        if (!cwd.isEmpty())
            process.setWorkingDirectory(cwd);
        if (asUser.isEmpty())
            process.start(QStringLiteral(EZX_EXEC_BIN), args);
        else
            process.start(QStringLiteral(AS_USER_BIN), asUser + QStringList{QStringLiteral(EZX_EXEC_BIN)} + args);
        Run result;
        if (process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit)
            result.exitCode = process.exitCode();
        result.err = process.readAllStandardError();
        return result;
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("starting programs under another identity needs root");
        QVERIFY(m_dir.isValid());
        QVERIFY(QFile::setPermissions(m_dir.path(), QFileDevice::Permissions(0x7777)));
        m_out = m_dir.filePath(QStringLiteral("probe.out"));
        qputenv("PROBE_OUT", m_out.toLocal8Bit());
        qputenv("PROBE_KEEP", "inherited");
    }

    void fixedIdentities()
    {
        QCOMPARE(m_exec.ezxGid(), 233);
        QCOMPARE(m_exec.ezxUid(), 2000);
        QCOMPARE(m_exec.DRMUid(), 518);
    }

    void stringListToStr()
    {
        char **none = m_exec.stringListToStr({});
        QVERIFY(none[0] == nullptr);
        sysexec::freeStrings(none);
        const QList<QByteArray> list{"a", "", "b c"};
        char **some = m_exec.stringListToStr(list);
        QCOMPARE(QByteArray(some[0]), QByteArray("a"));
        QCOMPARE(QByteArray(some[1]), QByteArray(""));
        QCOMPARE(QByteArray(some[2]), QByteArray("b c"));
        QVERIFY(some[3] == nullptr);
        QVERIFY(some[0] != list.at(0).constData());
        sysexec::freeStrings(some);
    }

    void execStartsUnderTheApplicationIdentity()
    {
        QFile::remove(m_out);
        const int pid = m_exec.exec(QStringLiteral(PROBE_BIN));
        QVERIFY(pid > 0);
        QCOMPARE(waitStatus(pid), 0);
        const QMap<QString, QString> got = facts(m_out);
        QCOMPARE(got.value("ids"), QStringLiteral("2000 2000 233 233"));
        QCOMPARE(got.value("groups"), QStringLiteral("233"));
        QCOMPARE(got.value("arg0"), QStringLiteral(PROBE_BIN));
        QVERIFY(!got.contains("arg1"));
        QCOMPARE(got.value("nice"), QStringLiteral("0"));
    }

    void argumentsFollowTheEncodedPath()
    {
        const QList<QByteArray> args{"-v", "x"};
        const QMap<QString, QString> got = runProbe(args);
        QCOMPARE(got.value("arg0"), QStringLiteral(PROBE_BIN));
        QCOMPARE(got.value("arg1"), QStringLiteral("-v"));
        QCOMPARE(got.value("arg2"), QStringLiteral("x"));
        QVERIFY(!got.contains("arg3"));
        QCOMPARE(args, (QList<QByteArray>{"-v", "x"}));
    }

    void environmentEntriesAreAddedInTheChildOnly()
    {
        QFile::remove(m_out);
        const int pid = m_exec.doExec(QStringLiteral(PROBE_BIN), 233, 2000, {},
                                      {"PROBE_A=first", "PROBE_A=second", "PROBE_B=b"});
        QVERIFY(pid > 0);
        QCOMPARE(waitStatus(pid), 0);
        const QString text = QString::fromLocal8Bit(readFile(m_out));
        QVERIFY2(text.contains("env PROBE_A second\n"), qPrintable(text));
        QVERIFY(text.contains("env PROBE_B b\n"));
        QVERIFY(text.contains("env PROBE_KEEP inherited\n"));
        QVERIFY(qEnvironmentVariableIsEmpty("PROBE_A"));
        QVERIFY(qEnvironmentVariableIsEmpty("PROBE_B"));
    }

    void emptyEnvironmentListLeavesTheInheritedOne()
    {
        QStringList mine = QProcess::systemEnvironment();
        QStringList childs;
        for (const QByteArray &entry : sysexec::childEnvironment({}))
            childs << QString::fromLocal8Bit(entry);
        mine.sort();
        childs.sort();
        QCOMPARE(childs, mine);
        QFile::remove(m_out);
        QCOMPARE(waitStatus(m_exec.exec(QStringLiteral(PROBE_BIN))), 0);
        QVERIFY(readFile(m_out).contains("env PROBE_KEEP inherited\n"));
    }

    void descriptorsThreeToNinetyNineAreClosed()
    {
        // Descriptors the process does not use already, one in the closed range, one above.
        const int low = freeDescriptor(99, 3);
        const int high = freeDescriptor(150, 140);
        QVERIFY(low > 0 && high > 0);
        const int devnull = ::open("/dev/null", O_RDONLY);
        QVERIFY(devnull >= 0);
        QCOMPARE(::dup2(devnull, low), low);
        QCOMPARE(::dup2(devnull, high), high);
        ::close(devnull);
        QFile::remove(m_out);
        const QByteArray lowArg = QByteArray::number(low);
        const QByteArray highArg = QByteArray::number(high);
        const int pid = m_exec.doExec(QStringLiteral(PROBE_BIN), 233, 2000, {lowArg, highArg}, {});
        const int status = waitStatus(pid);
        ::close(low);
        ::close(high);
        QCOMPARE(status, 0);
        const QString text = QString::fromLocal8Bit(readFile(m_out));
        QVERIFY2(text.contains(QStringLiteral("fd%1 closed\n").arg(low)), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("fd%1 open\n").arg(high)));
        QVERIFY(text.contains("fd0 open\nfd1 open\nfd2 open\n"));
    }

    void childrenStartAtNicenessZero_data()
    {
        QTest::addColumn<int>("callerNice");
        QTest::newRow("-5") << -5;
        QTest::newRow("10") << 10;
    }
    void childrenStartAtNicenessZero()
    {
        QFETCH(int, callerNice);
        QMap<QString, QString> got;
        {
            Niceness niceness(callerNice);
            QVERIFY(niceness.ok());
            got = runProbe();
        }
        QCOMPARE(got.value("nice"), QStringLiteral("0"));
    }

    void unprivilegedCallerCannotRaisePriority()
    {
        QFile::remove(m_out);
        const Run ran = ezxExec({QStringLiteral(PROBE_BIN)},
                                {QStringLiteral("--nice"), QStringLiteral("10"), QStringLiteral("--ids"),
                                 QStringLiteral("2000"), QStringLiteral("233")});
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(facts(m_out).value("nice"), QStringLiteral("10"));
    }

    void callerAlreadyRunningAsTheApplicationStartsPrograms()
    {
        QFile::remove(m_out);
        const Run ran = ezxExec({QStringLiteral(PROBE_BIN), QStringLiteral("one")},
                                {QStringLiteral("--ids"), QStringLiteral("2000"), QStringLiteral("233")});
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(facts(m_out).value("ids"), QStringLiteral("2000 2000 233 233"));
        QCOMPARE(facts(m_out).value("arg1"), QStringLiteral("one"));
    }

    void callerUnderOtherIdsStartsNothing()
    {
        QFile::remove(m_out);
        const Run ran = ezxExec({QStringLiteral(PROBE_BIN)},
                                {QStringLiteral("--ids"), QStringLiteral("1000"), QStringLiteral("100")});
        QCOMPARE(ran.exitCode, 255);
        QVERIFY(ran.err.isEmpty());
        QVERIFY(!QFileInfo::exists(m_out));
    }

    void unstartableProgramReportsOnceAndExits255_data()
    {
        QTest::addColumn<QString>("program");
        QTest::newRow("missing file") << m_dir.filePath(QStringLiteral("no-such-program"));
        QTest::newRow("bare name is not searched") << "ls";
        QTest::newRow("not executable") << m_dir.filePath(QStringLiteral("plain.txt"));
    }
    void unstartableProgramReportsOnceAndExits255()
    {
        QFETCH(QString, program);
        writeFile(m_dir.filePath(QStringLiteral("plain.txt")), "text");
        const Run ran = ezxExec({program}, {}, m_dir.path());
        QCOMPARE(ran.exitCode, 255);
        const QList<QByteArray> lines = ran.err.split('\n');
        QCOMPARE(lines.size(), 2); // one line and its end
        QVERIFY2(lines.at(0) == "::execl error:: No such file or directory"
                     || lines.at(0) == "::execl error:: Permission denied",
                 ran.err.constData());
    }

    void bufferedOutputIsWrittenOnce()
    {
        const QString path = m_dir.filePath(QStringLiteral("buffered"));
        const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QVERIFY(fd >= 0);
        // Above 99, so the child still holds it and could flush into it.
        QCOMPARE(::dup2(fd, 120), 120);
        ::close(fd);
        FILE *out = ::fdopen(120, "w");
        QVERIFY(out);
        std::fputs("written once", out);
        const int pid = m_exec.doExec(m_dir.filePath(QStringLiteral("no-such-program")), 233, 2000, {}, {});
        QCOMPARE(waitStatus(pid), 255);
        std::fclose(out);
        QCOMPARE(readFile(path), QByteArray("written once"));
    }

    void ezxExecUsageAndStatus()
    {
        QCOMPARE(ezxExec({}).exitCode, 2);
        QCOMPARE(ezxExec({QStringLiteral("-e")}).exitCode, 2);
        QCOMPARE(ezxExec({QStringLiteral("-e"), QStringLiteral("NOEQUALS"), QStringLiteral(PROBE_BIN)}).exitCode, 2);
        QCOMPARE(ezxExec({QStringLiteral("-x"), QStringLiteral(PROBE_BIN)}).exitCode, 2);
        QCOMPARE(ezxExec({QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("exit 7")}).exitCode, 7);
        QCOMPARE(ezxExec({QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("kill -TERM $$")}).exitCode,
                 128 + SIGTERM);
        QFile::remove(m_out);
        QCOMPARE(ezxExec({QStringLiteral("-e"), QStringLiteral("PROBE_A=cli"), QStringLiteral(PROBE_BIN)}).exitCode, 0);
        QVERIFY(readFile(m_out).contains("env PROBE_A cli\n"));
    }
};

EZX_TEST_MAIN(TestSysexec)
#include "tst_sysexec.moc"
