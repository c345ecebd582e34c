// SPDX-License-Identifier: MIT
#include "exec.h"
#include "execargs.h"
#include "testsupport.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

const char kNoCapability[] = "0000000000000000";
const char kNoSignal[] = "0000000000000000";

// The child's status, or -1 when it does not end in time (it is killed then).
int waitStatus(int pid, int timeoutMs = 20000)
{
    const int pidfd = pid > 0 ? int(::syscall(SYS_pidfd_open, pid, 0)) : -1;
    if (pidfd < 0)
        return -1;
    pollfd ended{pidfd, POLLIN, 0};
    const bool inTime = ::poll(&ended, 1, timeoutMs) == 1;
    ::close(pidfd);
    if (!inTime)
        ::kill(pid, SIGKILL);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !inTime)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// "key value" lines, as a map.
QMap<QString, QString> factsOf(const QByteArray &text)
{
    QMap<QString, QString> map;
    for (const QString &line : QString::fromLocal8Bit(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype blank = line.indexOf(QLatin1Char(' '));
        map.insert(line.left(blank), blank < 0 ? QString() : line.mid(blank + 1));
    }
    return map;
}

// Probe output as a map.
QMap<QString, QString> facts(const QString &path)
{
    return factsOf(readFile(path));
}

int freeDescriptor(int from, int downTo)
{
    for (int fd = from; fd >= downTo; --fd) {
        if (::fcntl(fd, F_GETFD) < 0)
            return fd;
    }
    return -1;
}

// Kills a child-state probe that outlived the test (it names its pid in its output).
class ProbeReaper
{
public:
    explicit ProbeReaper(const QString &out) : m_out(out) { QFile::remove(out); }
    ~ProbeReaper()
    {
        const QByteArray pid = facts(m_out).value(QStringLiteral("pid")).toLatin1();
        if (!pid.isEmpty() && readFile(QStringLiteral("/proc/%1/cmdline").arg(QLatin1String(pid))).contains("child-state"))
            ::kill(pid_t(pid.toInt()), SIGKILL);
    }

private:
    QString m_out;
};

// Fills a pipe, so that whoever writes to it next waits for a reader.
bool fillPipe(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    const QByteArray blank(4096, '\n');
    for (qsizetype chunk = blank.size(); chunk > 0; chunk /= 2) {
        while (::write(fd, blank.constData(), size_t(chunk)) == chunk) {
        }
    }
    return errno == EAGAIN && ::fcntl(fd, F_SETFL, flags) == 0;
}

// Everything until every writer has closed the pipe.
QByteArray drain(int fd, int timeoutMs = 20000)
{
    QByteArray all;
    QDeadlineTimer deadline(timeoutMs);
    char buffer[4096];
    for (;;) {
        pollfd in{fd, POLLIN, 0};
        if (::poll(&in, 1, int(deadline.remainingTime())) != 1)
            return all + "\n(timed out)";
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return all;
        all.append(buffer, n);
    }
}

// The state letter of /proc/PID/stat: 'T' stopped, 'S' sleeping, ...
char processState(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype end = stat.lastIndexOf(')');
    return end < 0 || end + 2 >= stat.size() ? '?' : stat.at(end + 2);
}

qint64 parentOf(qint64 pid)
{
    const QByteArray stat = readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const qsizetype end = stat.lastIndexOf(')');
    return end < 0 ? -1 : stat.mid(end + 2).split(' ').value(1).toLongLong();
}

bool reachesState(qint64 pid, char state)
{
    return QTest::qWaitFor([&] { return processState(pid) == state; }, 10000);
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

    // As root the children take the application identity; otherwise they keep ours.
    static bool root() { return ::geteuid() == 0; }
    int launchGid() const { return root() ? m_exec.ezxGid() : int(::getgid()); }
    int launchUid() const { return root() ? m_exec.ezxUid() : int(::getuid()); }
    static QStringList ownIdsUnlessRoot() { return root() ? QStringList() : QStringList{QStringLiteral("--own-ids")}; }

    QMap<QString, QString> runProbe(const QList<QByteArray> &args = {}, const QList<QByteArray> &env = {})
    {
        QFile::remove(m_out);
        const int pid = m_exec.doExec(QStringLiteral(PROBE_BIN), launchGid(), launchUid(), args, env);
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
        process.closeWriteChannel();
        Run result;
        if (process.waitForFinished(20000) && process.exitStatus() == QProcess::NormalExit)
            result.exitCode = process.exitCode();
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(QFile::setPermissions(m_dir.path(), kAnyoneWrites));
        m_out = m_dir.filePath(QStringLiteral("probe.out"));
        qputenv("PROBE_OUT", m_out.toLocal8Bit());
        qputenv("PROBE_KEEP", "inherited");
        // ezx-exec leaves a signal ignored when it starts so; run in the background of
        // a script, this test could otherwise hand it ignored ones.
        for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
            std::signal(signal, SIG_DFL);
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
        EZX_REQUIRE_ROOT("take the application identity");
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

    // The digital-rights service's user, which no caller here starts programs as:
    // named, it is the one the child runs as.
    void childStartsAsTheDigitalRightsUser()
    {
        EZX_REQUIRE_ROOT("take the digital-rights service's user");
        QFile::remove(m_out);
        const int pid = m_exec.doExec(QStringLiteral(PROBE_BIN), m_exec.ezxGid(), m_exec.DRMUid(), {}, {});
        QVERIFY(pid > 0);
        QCOMPARE(waitStatus(pid), 0);
        QCOMPARE(facts(m_out).value("ids"), QStringLiteral("518 518 233 233"));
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
        const int pid = m_exec.doExec(QStringLiteral(PROBE_BIN), launchGid(), launchUid(), {},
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

    // Like putenv(): an entry without "=" takes the variable away, and is no entry itself.
    void environmentEntryWithoutValueUnsets()
    {
        QFile::remove(m_out);
        QCOMPARE(waitStatus(m_exec.doExec(QStringLiteral(PROBE_BIN), launchGid(), launchUid(), {}, {"PROBE_KEEP"})), 0);
        const QByteArray got = readFile(m_out);
        QVERIFY2(got.contains("env PROBE_KEEP (unset)\n"), got.constData());
        QVERIFY2(!got.contains("environ PROBE_KEEP"), got.constData());
        QVERIFY(got.contains("environ PROBE_OUT="));
        QCOMPARE(qgetenv("PROBE_KEEP"), QByteArray("inherited"));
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
        QCOMPARE(waitStatus(m_exec.doExec(QStringLiteral(PROBE_BIN), launchGid(), launchUid(), {}, {})), 0);
        QVERIFY(readFile(m_out).contains("env PROBE_KEEP inherited\n"));
    }

    void descriptorsFromThreeUpAreClosed()
    {
        // Descriptors the process does not use already, one low, one far above 99.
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
        const int pid = m_exec.doExec(QStringLiteral(PROBE_BIN), launchGid(), launchUid(), {lowArg, highArg}, {});
        const int status = waitStatus(pid);
        // The child closed its own table's entries, not the caller's.
        const int highFlags = ::fcntl(high, F_GETFD);
        ::close(low);
        ::close(high);
        QCOMPARE(status, 0);
        QCOMPARE(highFlags, 0);
        const QString text = QString::fromLocal8Bit(readFile(m_out));
        QVERIFY2(text.contains(QStringLiteral("fd%1 closed\n").arg(low)), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("fd%1 closed\n").arg(high)), qPrintable(text));
        QVERIFY(text.contains("fd0 open\nfd1 open\nfd2 open\n"));
    }

    // The first one closed, which this process itself holds: a caller of its own.
    void descriptorThreeIsClosed()
    {
        QFile::remove(m_out);
        const Run ran = run(QStringLiteral(SYSEXEC_CALLER_BIN),
                            ownIdsUnlessRoot() + QStringList{"--hold-fd", "3", PROBE_BIN, "3", "4"});
        QVERIFY2(ran.exitCode == 0, ran.err.constData());
        const QByteArray got = readFile(m_out);
        QVERIFY2(got.contains("fd3 closed\n"), got.constData());
        QVERIFY(got.contains("fd2 open\n"));
    }

    // Where close_range() is missing, and /proc too, the child still closes them all.
    void descriptorsAreClosedWithoutCloseRange_data()
    {
        QTest::addColumn<bool>("hideProc");
        QTest::addColumn<bool>("denyCloseRange");
        QTest::newRow("close_range") << false << false;
        QTest::newRow("listed in /proc") << false << true;
        QTest::newRow("up to the limit") << true << true;
    }
    void descriptorsAreClosedWithoutCloseRange()
    {
        QFETCH(bool, hideProc);
        QFETCH(bool, denyCloseRange);
        QStringList callerState;
        if (hideProc)
            callerState << QStringLiteral("--hide-proc");
        if (denyCloseRange)
            callerState << QStringLiteral("--deny-close-range");
        QFile::remove(m_out);
        const QStringList held{"--hold-fd", "5", "--hold-fd", "150", "--hold-fd", "1000"};
        // Without /proc, LeakSanitizer cannot list the caller's threads when it exits, and
        // a sanitized program started there cannot even read its options.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (hideProc)
            env = withAsanOption(env, QStringLiteral("detect_leaks=0"));
        const QString probe = hideProc ? QStringLiteral(UNSANITIZED_PROBE_BIN) : QStringLiteral(PROBE_BIN);
        const Run ran = run(QStringLiteral(SYSEXEC_CALLER_BIN),
                            ownIdsUnlessRoot() + held + callerState + QStringList{probe, "5", "150", "1000"}, env);
        if (ran.exitCode == 122)
            QSKIP("no seccomp filter to take close_range() away here (a user-mode emulator)");
        QVERIFY2(ran.exitCode == 0, ran.err.constData());
        const QByteArray got = readFile(m_out);
        QVERIFY2(got.contains("fd5 closed\nfd150 closed\nfd1000 closed\n"), got.constData());
        QVERIFY(got.contains("fd0 open\nfd1 open\nfd2 open\n"));
    }

    void childrenStartAtNicenessZero_data()
    {
        QTest::addColumn<int>("callerNice");
        QTest::newRow("-5") << -5;
        QTest::newRow("10") << 10;
    }
    void childrenStartAtNicenessZero()
    {
        EZX_REQUIRE_ROOT("raise a child's priority");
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
        EZX_REQUIRE_ROOT("run ezx-exec under other ids");
        QFile::remove(m_out);
        const Run ran = ezxExec({QStringLiteral(PROBE_BIN)},
                                {QStringLiteral("--nice"), QStringLiteral("10"), QStringLiteral("--ids"),
                                 QStringLiteral("2000"), QStringLiteral("233")});
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(facts(m_out).value("nice"), QStringLiteral("10"));
    }

    void callerAlreadyRunningAsTheApplicationStartsPrograms()
    {
        EZX_REQUIRE_ROOT("run ezx-exec under other ids");
        QFile::remove(m_out);
        const Run ran = ezxExec({QStringLiteral(PROBE_BIN), QStringLiteral("one")},
                                {QStringLiteral("--ids"), QStringLiteral("2000"), QStringLiteral("233")});
        QCOMPARE(ran.exitCode, 0);
        QCOMPARE(facts(m_out).value("ids"), QStringLiteral("2000 2000 233 233"));
        QCOMPARE(facts(m_out).value("arg1"), QStringLiteral("one"));
    }

    // The call that failed and the ids, in one line, and no claim of a start in the log.
    void callerUnderOtherIdsStartsNothing_data()
    {
        QTest::addColumn<QStringList>("callerIds"); // user, group
        QTest::addColumn<QByteArray>("line");
        const QByteArray cannot = "ezx-exec: cannot run " PROBE_BIN ": ";
        QTest::newRow("nobody") << QStringList{"65534", "65534"} << cannot + "setgid(233): Operation not permitted";
        QTest::newRow("other user") << QStringList{"1000", "100"} << cannot + "setgid(233): Operation not permitted";
        QTest::newRow("the group already") << QStringList{"1000", "233"}
                                           << cannot + "setuid(2000): Operation not permitted";
    }
    void callerUnderOtherIdsStartsNothing()
    {
        QFETCH(QStringList, callerIds);
        QFETCH(QByteArray, line);
        EZX_REQUIRE_ROOT("run ezx-exec under other ids");
        QFile::remove(m_out);
        const QStringList asUser = QStringList{QStringLiteral("--ids")} + callerIds;
        const Run ran = ezxExec({QStringLiteral(PROBE_BIN)}, asUser);
        QCOMPARE(ran.exitCode, 255);
        QCOMPARE(ran.err, line + "\n");
        QVERIFY(!QFileInfo::exists(m_out));

        qputenv("QT_LOGGING_RULES", "ezx.exec.debug=true");
        const Run logged = ezxExec({QStringLiteral(PROBE_BIN)}, asUser);
        qunsetenv("QT_LOGGING_RULES");
        QCOMPARE(logged.exitCode, 255);
        QVERIFY2(logged.err.contains("ezx.exec: did not start " PROBE_BIN " as user 2000, group 233"),
                 logged.err.constData());
        QVERIFY2(logged.err.contains(line), logged.err.constData());
        QVERIFY2(!logged.err.contains("ezx.exec: started"), logged.err.constData());
    }

    // Not so for a caller that is the application user already.
    void unprivilegedCallerUnderOtherIdsStartsNothing()
    {
        if (root() || ::getuid() == uid_t(m_exec.ezxUid()))
            QSKIP("needs a caller that is neither root nor the application user");
        QFile::remove(m_out);
        const Run ran = ezxExec({QStringLiteral(PROBE_BIN)});
        QCOMPARE(ran.exitCode, 255);
        QVERIFY2(ran.err.startsWith("ezx-exec: cannot run " PROBE_BIN ": set"), ran.err.constData());
        QVERIFY(!QFileInfo::exists(m_out));
    }

    // A caller that asks for root gets root, and for group 0 gets group 0.
    void rootIdsAreGivenWhenAskedFor_data()
    {
        QTest::addColumn<int>("gid");
        QTest::addColumn<int>("uid");
        QTest::addColumn<QString>("ids");
        QTest::newRow("root") << 0 << 0 << "0 0 0 0";
        QTest::newRow("group 0") << 0 << 2000 << "2000 2000 0 0";
        QTest::newRow("user 0") << 233 << 0 << "0 0 233 233";
    }
    void rootIdsAreGivenWhenAskedFor()
    {
        EZX_REQUIRE_ROOT("give root ids");
        QFETCH(int, gid);
        QFETCH(int, uid);
        QFETCH(QString, ids);
        QFile::remove(m_out);
        QCOMPARE(waitStatus(m_exec.doExec(QStringLiteral(PROBE_BIN), gid, uid, {}, {})), 0);
        QCOMPARE(facts(m_out).value("ids"), ids);
        QCOMPARE(facts(m_out).value("groups"), QString::number(gid));
    }

    // ezx-exec names itself and the program; the library's child keeps its callers' line.
    void unstartableProgramReportsOnceAndExits255_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("throughEzxExec");
        QTest::addColumn<QByteArray>("line");
        const QString missing = m_dir.filePath(QStringLiteral("no-such-program"));
        const QString plain = m_dir.filePath(QStringLiteral("plain.txt"));
        const QByteArray cannot = "ezx-exec: cannot run ";
        QTest::newRow("missing file") << missing << true << cannot + QFile::encodeName(missing) + ": No such file or directory";
        QTest::newRow("bare name is not searched") << "id" << true << cannot + "id: No such file or directory";
        QTest::newRow("not executable") << plain << true << cannot + QFile::encodeName(plain) + ": Permission denied";
        QTest::newRow("sysexec, missing file") << missing << false << QByteArray("::execl error:: No such file or directory");
        QTest::newRow("sysexec, not executable") << plain << false << QByteArray("::execl error:: Permission denied");
    }
    void unstartableProgramReportsOnceAndExits255()
    {
        EZX_REQUIRE_ROOT("take the application identity");
        QFETCH(QString, program);
        QFETCH(bool, throughEzxExec);
        QFETCH(QByteArray, line);
        writeFile(m_dir.filePath(QStringLiteral("plain.txt")), "text");
        const Run ran = throughEzxExec ? ezxExec({program}, {}, m_dir.path())
                                       : run(QStringLiteral(SYSEXEC_CALLER_BIN), {program});
        QCOMPARE(ran.exitCode, 255);
        QCOMPARE(ran.err, line + "\n");
    }

    // Each call of the change of identity, refused in turn, is the one its line names.
    void identityStepFailuresNameTheirCall_data()
    {
        QTest::addColumn<QStringList>("denied");
        QTest::addColumn<QByteArray>("line");
        const auto row = [](const char *call, const char *line) {
            QTest::newRow(call) << QStringList{QString::fromLatin1(call)} << QByteArray(line);
        };
        row("setgid", "::setgid(233) error: Operation not permitted");
        row("setuid", "::setuid(2000) error: Operation not permitted");
        row("setregid", "::setregid(233, 233) error: Operation not permitted");
        row("setreuid", "::setreuid(2000, 2000) error: Operation not permitted");
        row("setresgid", "::setegid(233) error: Operation not permitted");
        row("setresuid", "::seteuid(2000) error: Operation not permitted");
        row("getresuid", "::getresuid error: Operation not permitted");
        row("capget", "::capget error: Operation not permitted");
        // Refused setgroups() is let pass only where getgroups() shows no other group.
        QTest::newRow("setgroups, then getgroups") << QStringList{"setgroups", "getgroups"}
                                                   << QByteArray("::setgroups(233) error: Operation not permitted");
    }
    void identityStepFailuresNameTheirCall()
    {
        EZX_REQUIRE_ROOT("take the application identity");
        QFETCH(QStringList, denied);
        QFETCH(QByteArray, line);
        QStringList args;
        for (const QString &call : std::as_const(denied))
            args << QStringLiteral("--deny") << call;
        QFile::remove(m_out);
        const Run ran = run(QStringLiteral(SYSEXEC_CALLER_BIN), args + QStringList{PROBE_BIN});
        if (ran.exitCode == 122)
            QSKIP("no seccomp filter to refuse a call here (a user-mode emulator)");
        QCOMPARE(ran.exitCode, 255);
        QCOMPARE(ran.err, line + "\n");
        QVERIFY(!QFileInfo::exists(m_out));
    }

    void bytesPassUnchanged_data()
    {
        QTest::addColumn<bool>("throughEzxExec");
        QTest::newRow("sysexec") << false;
        QTest::newRow("ezx-exec") << true;
    }
    void bytesPassUnchanged()
    {
        QFETCH(bool, throughEzxExec);
        if (throughEzxExec)
            EZX_REQUIRE_ROOT("take the application identity");
        // Not UTF-8: none of it survives a decode and encode.
        const QByteArray path = QFile::encodeName(m_dir.path()) + "/bin\xff";
        QCOMPARE(::symlink(PROBE_BIN, path.constData()), 0);
        // QTemporaryDir could not remove it: the name does not decode.
        const auto unlink = qScopeGuard([&path] { ::unlink(path.constData()); });
        QFile::remove(m_out);
        if (throughEzxExec) {
            const char *script =
                R"sh(exec "$0" -e "$(printf 'PROBE_A=\375')" "$(printf '%s/bin\377' "$1")" "$(printf '\376')")sh";
            const Run ran = run(QStringLiteral("/bin/sh"), {"-c", QString::fromLatin1(script), EZX_EXEC_BIN, m_dir.path()});
            QVERIFY2(ran.exitCode == 0, ran.err.constData());
        } else {
            QCOMPARE(waitStatus(m_exec.doExec(path, launchGid(), launchUid(), {"\xfe"}, {"PROBE_A=\xfd"})), 0);
        }
        const QByteArray got = readFile(m_out);
        QVERIFY2(got.contains("arg0 " + path + "\n"), got.constData());
        QVERIFY(got.contains("arg1 \xfe\n"));
        QVERIFY(got.contains("env PROBE_A \xfd\n"));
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
        const int pid = m_exec.doExec(m_dir.filePath(QStringLiteral("no-such-program")), launchGid(), launchUid(), {}, {});
        QCOMPARE(waitStatus(pid), 255);
        std::fclose(out);
        QCOMPARE(readFile(path), QByteArray("written once"));
    }

    void ezxExecUsageAndStatus_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("needsRoot");
        QTest::addColumn<QByteArray>("outStarts");
        QTest::addColumn<QByteArray>("errHas"); // empty: nothing on standard error
        const QString sh = QStringLiteral("/bin/sh");
        const QString c = QStringLiteral("-c");
        const QString probe = QStringLiteral(PROBE_BIN);
        QTest::newRow("no program") << QStringList{} << 2 << false << QByteArray() << QByteArray("no program given");
        QTest::newRow("-e without entry") << QStringList{"-e"} << 2 << false << QByteArray() << QByteArray("option '-e' requires an argument");
        QTest::newRow("-e without =") << QStringList{"-e", "NOEQUALS", probe} << 2 << false << QByteArray()
                                      << QByteArray("NAME=VALUE");
        QTest::newRow("unknown option") << QStringList{"-x", probe} << 2 << false << QByteArray() << QByteArray("unknown option '-x'");
        QTest::newRow("--help") << QStringList{"--help"} << 0 << false << QByteArray("usage: ezx-exec ") << QByteArray();
        QTest::newRow("-h") << QStringList{"-h", probe} << 0 << false << QByteArray("usage: ezx-exec ") << QByteArray();
        QTest::newRow("--version") << QStringList{"--version"} << 0 << false
                                   << QByteArray("ezx-exec " EZX_PROJECT_VERSION "\n") << QByteArray();
        QTest::newRow("exit status") << QStringList{sh, c, "exit 7"} << 7 << true << QByteArray() << QByteArray();
        QTest::newRow("killed") << QStringList{sh, c, "kill -TERM $$"} << 128 + SIGTERM << true << QByteArray()
                                << QByteArray();
        QTest::newRow("program's options left alone") << QStringList{sh, "-e", c, "exit 5", "-x"} << 5 << true
                                                      << QByteArray() << QByteArray();
        QTest::newRow("-- before a dash name") << QStringList{"--", "-x"} << 255 << true << QByteArray()
                                               << QByteArray("ezx-exec: cannot run -x: No such file or directory\n");
        QTest::newRow("environment entry") << QStringList{"-e", "EZX_T=cli", sh, c, "test \"$EZX_T\" = cli"} << 0
                                           << true << QByteArray() << QByteArray();
        QTest::newRow("attached and long forms")
            << QStringList{"-eEZX_T=one", "--env", "EZX_U=two", "--env=EZX_T=three", sh, c,
                           "test \"$EZX_T$EZX_U\" = threetwo"}
            << 0 << true << QByteArray() << QByteArray();
    }
    void ezxExecUsageAndStatus()
    {
        QFETCH(QStringList, args);
        QFETCH(int, status);
        QFETCH(bool, needsRoot);
        QFETCH(QByteArray, outStarts);
        QFETCH(QByteArray, errHas);
        if (needsRoot)
            EZX_REQUIRE_ROOT("take the application identity");
        const Run ran = ezxExec(args);
        QCOMPARE(ran.exitCode, status);
        QVERIFY2(ran.out.startsWith(outStarts), ran.out.constData());
        if (errHas.isEmpty())
            QVERIFY2(ran.err.isEmpty(), ran.err.constData());
        else
            QVERIFY2(ran.err.contains(errHas), ran.err.constData());
    }

    // As setpriv --reset-env: a login's environment of user 2000, TERM kept, from its
    // passwd entry where there is one; -e entries after it. Without it, the caller's.
    void ezxExecResetsTheEnvironment_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::addColumn<QByteArray>("passwd");
        QTest::addColumn<QByteArray>("term"); // the caller's TERM; null for none
        QTest::addColumn<QList<QByteArray>>("expected");
        const QByteArray root = "root:x:0:0:root:/root:/bin/bash\n";
        const QByteArray entry = "phone:x:2000:233:Phone applications:/home/phone:/bin/ash\n";
        const QList<QByteArray> fromEntry{"HOME=/home/phone", "USER=phone", "LOGNAME=phone", "SHELL=/bin/ash"};
        const QList<QByteArray> defaults{"HOME=/", "USER=2000", "LOGNAME=2000", "SHELL=/bin/sh"};
        QTest::newRow("passwd entry") << true << root + entry << QByteArray("vt100")
                                      << fromEntry + QList<QByteArray>{"TERM=vt100"};
        QTest::newRow("no passwd entry") << true << root << QByteArray("vt100") << defaults + QList<QByteArray>{"TERM=vt100"};
        QTest::newRow("no TERM to keep") << true << root + entry << QByteArray() << fromEntry;
        QTest::newRow("the caller's, by default") << false << root + entry << QByteArray("vt100")
                                                  << QList<QByteArray>{"TERM=vt100", "PROBE_KEEP=inherited", "CALLERS_SECRET=1"};
    }
    void ezxExecResetsTheEnvironment()
    {
        EZX_REQUIRE_ROOT("take the application identity");
        QFETCH(bool, reset);
        QFETCH(QByteArray, passwd);
        QFETCH(QByteArray, term);
        QFETCH(QList<QByteArray>, expected);
        const QString passwdFile = m_dir.filePath(QStringLiteral("passwd"));
        writeFile(passwdFile, passwd);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CALLERS_SECRET"), QStringLiteral("1"));
        env.remove(QStringLiteral("TERM"));
        if (!term.isNull())
            env.insert(QStringLiteral("TERM"), QString::fromLatin1(term));
        QStringList args{"--passwd", passwdFile, EZX_EXEC_BIN};
        if (reset)
            args << QStringLiteral("--reset-env");
        args << QStringList{"-e", "PROBE_OUT=" + m_out, "-e", "PATH=/opt/phone/bin", PROBE_BIN};
        QFile::remove(m_out);
        const Run ran = run(QStringLiteral(AS_USER_BIN), args, env);
        QVERIFY2(ran.exitCode == 0, ran.err.constData());
        QList<QByteArray> got;
        for (const QByteArray &line : readFile(m_out).split('\n')) {
            if (line.startsWith("environ "))
                got << line.mid(8);
        }
        const QList<QByteArray> after{"PROBE_OUT=" + QFile::encodeName(m_out), "PATH=/opt/phone/bin"};
        if (!reset) {
            for (const QByteArray &entry : expected + after)
                QVERIFY2(got.contains(entry), entry.constData());
            return;
        }
        QList<QByteArray> want = expected + after;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        QCOMPARE(got, want);
    }

    void ezxExecCommandLine_data()
    {
        using List = QList<QByteArray>;
        QTest::addColumn<List>("argv"); // after ezx-exec's own name
        QTest::addColumn<QByteArray>("error");
        QTest::addColumn<int>("action");
        QTest::addColumn<List>("env");
        QTest::addColumn<QByteArray>("program");
        QTest::addColumn<List>("args");
        const int run = EzxExecArgs::Command::Run;
        const int help = EzxExecArgs::Command::Help;
        const int version = EzxExecArgs::Command::Version;
        const QByteArray none;
        QTest::newRow("program only") << List{"/p"} << none << run << List{} << QByteArray("/p") << List{};
        QTest::newRow("program's options left alone")
            << List{"/p", "-e", "X=1", "--help", "--"} << none << run << List{} << QByteArray("/p")
            << List{"-e", "X=1", "--help", "--"};
        QTest::newRow("entries in order, all forms")
            << List{"-e", "A=1", "-eB=2", "--env", "A=3", "--env=C=", "-e", "D=x=y", "/p", "x"} << none << run
            << List{"A=1", "B=2", "A=3", "C=", "D=x=y"} << QByteArray("/p") << List{"x"};
        QTest::newRow("-- ends the options") << List{"--", "-p", "-e"} << none << run << List{} << QByteArray("-p")
                                             << List{"-e"};
        QTest::newRow("lone dash is a program") << List{"-", "x"} << none << run << List{} << QByteArray("-")
                                                << List{"x"};
        QTest::newRow("bytes as given") << List{"-e", "A=\xff", "/bin\xfe", "\xfd"} << none << run << List{"A=\xff"}
                                        << QByteArray("/bin\xfe") << List{"\xfd"};
        QTest::newRow("--reset-env and --no-pty") << List{"--reset-env", "--no-pty", "-e", "A=1", "/p"} << none << run
                                                  << List{"A=1"} << QByteArray("/p") << List{};
        QTest::newRow("--no-pty after the program") << List{"/p", "--no-pty", "--reset-env"} << none << run << List{}
                                                    << QByteArray("/p") << List{"--no-pty", "--reset-env"};
        QTest::newRow("--help") << List{"--help"} << none << help << List{} << none << List{};
        QTest::newRow("-h before anything else") << List{"-h", "-x"} << none << help << List{} << none << List{};
        QTest::newRow("-V") << List{"-V", "/p"} << none << version << List{} << none << List{};
        QTest::newRow("--version abbreviated") << List{"--vers"} << none << version << List{} << none << List{};
        const auto error = [&](const char *name, const List &argv, const char *why) {
            QTest::newRow(name) << argv << QByteArray(why) << run << List{} << none << List{};
        };
        error("nothing", {}, "no program given");
        error("options only", {"-e", "A=1", "--"}, "no program given");
        error("-e at the end", {"-e"}, "option '-e' requires an argument");
        error("--env at the end", {"--env"}, "option '--env' requires an argument");
        error("entry without =", {"-e", "NOEQ", "/p"}, "-e needs NAME=VALUE, not 'NOEQ'");
        error("entry without name", {"-e", "=v", "/p"}, "-e needs NAME=VALUE, not '=v'");
        error("unknown option", {"-x", "/p"}, "unknown option '-x'");
        error("unknown option in a cluster", {"-e", "A=1", "-xV"}, "unknown option '-x'");
        error("unknown long option", {"--bogus", "/p"}, "unknown option '--bogus'");
        error("argument to --help", {"--help=1"}, "option '--help=1' takes no argument");
        error("argument to --no-pty", {"--no-pty=1", "/p"}, "option '--no-pty=1' takes no argument");
    }
    void ezxExecCommandLine()
    {
        QFETCH(QList<QByteArray>, argv);
        QFETCH(QByteArray, error);
        QFETCH(int, action);
        QFETCH(QList<QByteArray>, env);
        QFETCH(QByteArray, program);
        QFETCH(QList<QByteArray>, args);
        QList<QByteArray> strings = QList<QByteArray>{"ezx-exec"} + argv;
        QList<char *> pointers;
        for (QByteArray &string : strings)
            pointers << string.data();
        pointers << nullptr;
        // Twice: nothing of the first scan may linger in getopt()'s state.
        for (int round = 0; round < 2; ++round) {
            QByteArray why;
            const auto command = EzxExecArgs::parse(int(strings.size()), pointers.data(), &why);
            QCOMPARE(why, error);
            QCOMPARE(command.has_value(), error.isEmpty());
            if (!command)
                continue;
            QCOMPARE(int(command->action), action);
            QCOMPARE(command->env, env);
            QCOMPARE(command->program, program);
            QCOMPARE(command->args, args);
            const QList<QByteArray> options = argv.mid(0, argv.indexOf(program));
            QCOMPARE(command->resetEnv, options.contains("--reset-env"));
            QCOMPARE(command->pty, !options.contains("--no-pty"));
        }
        QCOMPARE(strings, QList<QByteArray>{"ezx-exec"} + argv);
    }

    void childStartsWithDefaultSignals_data()
    {
        QTest::addColumn<bool>("ownIds");
        QTest::newRow("the caller's ids") << true;
        QTest::newRow("the application's ids") << false;
    }
    void childStartsWithDefaultSignals()
    {
        QFETCH(bool, ownIds);
        if (!ownIds)
            EZX_REQUIRE_ROOT("take the application identity");
        const QString out = m_dir.filePath(QStringLiteral("signals"));
        QFile::remove(out);
        // 40: a real-time signal, above the classic 31.
        const QStringList ignoredAndBlocked{"--ignore", QString::number(SIGINT),  "--ignore", QString::number(SIGHUP),
                                            "--ignore", "40",
                                            "--block",  QString::number(SIGTERM), "--block",  QString::number(SIGUSR1)};
        const QStringList ids = ownIds ? QStringList{QStringLiteral("--own-ids")} : QStringList();
        const Run ran = run(QStringLiteral(SYSEXEC_CALLER_BIN), ids + ignoredAndBlocked + QStringList{CHILD_STATE_BIN, out});
        QVERIFY2(ran.exitCode == 0, ran.err.constData());
        const QMap<QString, QString> got = facts(out);
        QCOMPARE(got.value("SigBlk"), QString::fromLatin1(kNoSignal));
        QCOMPARE(got.value("SigIgn"), QString::fromLatin1(kNoSignal));
        // Under the caller's own ids it may stay in the caller's session; under others never.
        if (ownIds) {
            QCOMPARE(got.value("sid"), QString::number(::getsid(0)));
            QCOMPARE(got.value("pgid"), QString::number(::getpgrp()));
        } else {
            QCOMPARE(got.value("sid"), got.value("pid"));
        }
    }

    void childHoldsNoCapability_data()
    {
        QTest::addColumn<QStringList>("callerState");
        QTest::addColumn<int>("status");
        const QString cap = QString::number(CAP_DAC_READ_SEARCH);
        const QString securebits = QStringLiteral("--securebits");
        QTest::newRow("plain root") << QStringList{} << 0;
        QTest::newRow("inheritable") << QStringList{"--inheritable", cap} << 0;
        QTest::newRow("ambient") << QStringList{"--ambient", cap} << 0;
        // The id change keeps these: the child must not start at all.
        QTest::newRow("ambient, no setuid fixup")
            << QStringList{securebits, QString::number(SECBIT_NO_SETUID_FIXUP), "--ambient", cap} << 255;
        QTest::newRow("keep caps") << QStringList{securebits, QString::number(SECBIT_KEEP_CAPS)} << 255;
    }
    void childHoldsNoCapability()
    {
        EZX_REQUIRE_ROOT("hold capabilities");
        QFETCH(QStringList, callerState);
        QFETCH(int, status);
        const QString out = m_dir.filePath(QStringLiteral("caps"));
        QFile::remove(out);
        const Run ran = run(QStringLiteral(SYSEXEC_CALLER_BIN), callerState + QStringList{CHILD_STATE_BIN, out});
        QCOMPARE(ran.exitCode, status);
        if (status != 0) {
            QCOMPARE(ran.err, QByteArray("::capget error: a capability outlived the change of ids\n"));
            QVERIFY(!QFileInfo::exists(out));
            return;
        }
        QVERIFY2(ran.err.isEmpty(), ran.err.constData());
        const QMap<QString, QString> got = facts(out);
        for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapAmb"})
            QCOMPARE(got.value(QLatin1String(set)), QString::fromLatin1(kNoCapability));
    }

    // With a terminal, the program gets one of its own and injects, if at all, into
    // that; with --no-pty the caller's, which it cannot control, push into or open.
    void startedProgramCannotReachTheTerminal_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::newRow("a pty of its own") << QStringList{};
        QTest::newRow("--no-pty") << QStringList{"--no-pty"};
    }
    void startedProgramCannotReachTheTerminal()
    {
        EZX_REQUIRE_ROOT("run ezx-exec");
        QFETCH(QStringList, options);
        const QString out = m_dir.filePath(QStringLiteral("terminal"));
        ProbeReaper reaper(out);
        const Run ran = run(QStringLiteral(PTY_RUN_BIN),
                            QStringList{EZX_EXEC_BIN} + options + QStringList{CHILD_STATE_BIN, out});
        QVERIFY2(ran.err.contains("pty-run: exit 0\n"), ran.err.constData());
        QVERIFY2(ran.err.contains("pty-run: injected none\n"), ran.err.constData());
        QVERIFY2(ran.err.contains("pty-run: mode kept\n"), ran.err.constData());
        QVERIFY2(ran.out.contains("ready"), "its output reaches the terminal");
        const QMap<QString, QString> got = facts(out);
        const QString callers =
            QString::fromLatin1(ran.err).section(QLatin1String("pty-run: terminal "), 1).section(QLatin1Char('\n'), 0, 0);
        QVERIFY(!callers.isEmpty());
        QCOMPARE(got.value("sid"), got.value("pid")); // a session of its own
        QCOMPARE(got.value("SigBlk"), QString::fromLatin1(kNoSignal));
        QCOMPARE(got.value("SigIgn"), QString::fromLatin1(kNoSignal));
        if (options.isEmpty()) {
            QVERIFY2(got.value("tty").startsWith(QLatin1String("/dev/pts/")) && got.value("tty") != callers,
                     qPrintable(got.value("tty") + QLatin1String(" on ") + callers));
            QCOMPARE(got.value("devtty"), QStringLiteral("ok"));
            QCOMPARE(got.value("tiocsti"), QStringLiteral("ok"));
            QCOMPARE(got.value("winsize"), QStringLiteral("30 90")); // the caller's, copied
            return;
        }
        QCOMPARE(got.value("tty"), callers);
        // EIO where the kernel allows no injection at all; EPERM for a foreign terminal.
        QVERIFY2(got.value("tiocsti") == QLatin1String("EPERM") || got.value("tiocsti") == QLatin1String("EIO"),
                 qPrintable(got.value("tiocsti")));
        QCOMPARE(got.value("devtty"), QStringLiteral("ENXIO")); // no controlling terminal
    }

    // A careless program's helper that reads on after it: through the pty it reads the
    // end of its terminal, never what is typed next on the caller's.
    void leftBehindReaderGetsNothingTypedAfterward_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("readsIt");
        QTest::newRow("a pty of its own") << QStringList{} << false;
        QTest::newRow("--no-pty, as before") << QStringList{"--no-pty"} << true;
    }
    void leftBehindReaderGetsNothingTypedAfterward()
    {
        EZX_REQUIRE_ROOT("run ezx-exec");
        QFETCH(QStringList, options);
        QFETCH(bool, readsIt);
        const QString out = m_dir.filePath(QStringLiteral("leaving"));
        const QString read = m_dir.filePath(QStringLiteral("left-behind"));
        QFile::remove(read);
        const Run ran = run(QStringLiteral(PTY_RUN_BIN), QStringList{"--type-after", "secret\\n", read, EZX_EXEC_BIN}
                                                             + options
                                                             + QStringList{CHILD_STATE_BIN, out, "leave-reader", read});
        QVERIFY2(ran.err.contains("pty-run: exit 0\n"), ran.err.constData());
        const QByteArray got = readFile(read);
        if (readsIt) {
            QVERIFY2(got.startsWith("read secret"), got.constData());
            return;
        }
        QVERIFY2(got == "end EIO\n" || got == "end EOF\n", got.constData());
        QVERIFY2(ran.err.contains("pty-run: unread " + QByteArray("secret\n").toHex() + "\n"), ran.err.constData());
    }

    // The pty's line discipline turns ^C into SIGINT for the program, and raw mode
    // hands it the byte; without a pty the terminal's SIGINT reaches ezx-exec, which
    // passes it on.
    void ctrlCAtTheTerminalEndsTheProgram_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("mode");
        QTest::newRow("a pty of its own") << QStringList{} << QByteArray("raw");
        QTest::newRow("--no-pty") << QStringList{"--no-pty"} << QByteArray("cooked");
    }
    void ctrlCAtTheTerminalEndsTheProgram()
    {
        EZX_REQUIRE_ROOT("run ezx-exec");
        QFETCH(QStringList, options);
        QFETCH(QByteArray, mode);
        const QString out = m_dir.filePath(QStringLiteral("interrupted"));
        ProbeReaper reaper(out);
        const Run ran = run(QStringLiteral(PTY_RUN_BIN), QStringList{"--on", "ready", "typed\\n", "--on", "waiting", "\\x03",
                                                                     EZX_EXEC_BIN}
                                                             + options + QStringList{CHILD_STATE_BIN, out, "interact"});
        // ezx-exec itself exits, with the status of a program killed by SIGINT.
        QVERIFY2(ran.err.contains("pty-run: exit 130\n"), ran.err.constData());
        QVERIFY2(ran.err.contains("pty-run: sent after 'waiting', terminal " + mode + "\n"), ran.err.constData());
        QVERIFY2(ran.err.contains("pty-run: mode kept\n"), ran.err.constData());
        QCOMPARE(facts(out).value("stdin"), QStringLiteral("typed"));
    }

    // Under a shell's job control: ^Z stops the program and ezx-exec, with the terminal
    // given back its mode; fg continues both, raw again, and input reaches the program.
    void ctrlZOnItsOwnTerminalStopsTheJob()
    {
        EZX_REQUIRE_ROOT("run ezx-exec");
        const QString out = m_dir.filePath(QStringLiteral("job"));
        ProbeReaper reaper(out);
        const Run ran = run(QStringLiteral(PTY_RUN_BIN),
                            {"--job", "--on", "ready", "one\\n", "--on", "got one", "\\x1a", "--on", "job stopped", "two\\n",
                             "--on", "got two", "\\x03", EZX_EXEC_BIN, CHILD_STATE_BIN, out, "echo"});
        QVERIFY2(ran.out.contains("pty-run: job stopped, terminal cooked"), ran.out.constData());
        QVERIFY2(ran.out.contains("got two"), ran.out.constData());
        QVERIFY2(ran.err.contains("pty-run: sent after 'got two', terminal raw\n"), ran.err.constData());
        QVERIFY2(ran.err.contains("pty-run: exit 130\n"), ran.err.constData());
        QVERIFY2(ran.err.contains("pty-run: mode kept\n"), ran.err.constData());
    }

    void windowSizeIsPassedOn()
    {
        EZX_REQUIRE_ROOT("run ezx-exec");
        const QString out = m_dir.filePath(QStringLiteral("resized"));
        ProbeReaper reaper(out);
        const Run ran = run(QStringLiteral(PTY_RUN_BIN), {"--resize-on", "ready", "33", "101", "--on", "size 33 101", "\\x03",
                                                          EZX_EXEC_BIN, CHILD_STATE_BIN, out, "winch"});
        QVERIFY2(ran.err.contains("pty-run: exit 130\n"), ran.err.constData());
        QCOMPARE(facts(out).value("winsize"), QStringLiteral("30 90"));
    }

    // What a caller may hand over as the session's terminal: never one another session
    // controls, such as its own.
    void terminalSessionRefusesTheCallersTerminal()
    {
        EZX_REQUIRE_ROOT("take the application identity");
        const QString out = m_dir.filePath(QStringLiteral("callers-terminal"));
        QFile::remove(out);
        const Run ran = run(QStringLiteral(PTY_RUN_BIN), {SYSEXEC_CALLER_BIN, "--session-terminal", CHILD_STATE_BIN, out});
        QVERIFY2(ran.err.contains("pty-run: exit 255\n"), ran.err.constData());
        QVERIFY2(ran.out.contains("::ioctl(TIOCSCTTY) error: Operation not permitted"), ran.out.constData());
        QVERIFY(!QFileInfo::exists(out));
    }

    // A child of another identity leads a session of its own through every entry; only
    // under the caller's own ids may it share the caller's terminal.
    void sysexecChildCannotReachTheTerminal_data()
    {
        QTest::addColumn<QStringList>("callerArgs");
        QTest::addColumn<bool>("reaches");
        QTest::newRow("exec()") << QStringList{"--exec"} << false;
        QTest::newRow("doExec()") << QStringList{} << false;
        QTest::newRow("doExec() with group 0") << QStringList{"--ids", "0:2000"} << false;
        QTest::newRow("doExec() under the caller's ids") << QStringList{"--own-ids"} << true;
    }
    void sysexecChildCannotReachTheTerminal()
    {
        EZX_REQUIRE_ROOT("take the application identity");
        QFETCH(QStringList, callerArgs);
        QFETCH(bool, reaches);
        const QString out = m_dir.filePath(QStringLiteral("sysexec-terminal"));
        ProbeReaper reaper(out);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("CHILD_STATE_OUT"), out);
        const Run ran = run(QStringLiteral(PTY_RUN_BIN), QStringList{SYSEXEC_CALLER_BIN} + callerArgs + QStringList{CHILD_STATE_BIN}, env);
        QVERIFY2(ran.err.contains("pty-run: exit 0\n"), ran.err.constData());
        const QMap<QString, QString> got = facts(out);
        if (reaches) {
            QCOMPARE(got.value("devtty"), QStringLiteral("ok"));
            QVERIFY(got.value("sid") != got.value("pid"));
            return;
        }
        QVERIFY2(ran.err.contains("pty-run: injected none\n"), ran.err.constData());
        QVERIFY2(got.value("tiocsti") == QLatin1String("EPERM") || got.value("tiocsti") == QLatin1String("EIO"),
                 qPrintable(got.value("tiocsti")));
        QCOMPARE(got.value("devtty"), QStringLiteral("ENXIO"));
        QCOMPARE(got.value("sid"), got.value("pid"));
    }

    void ezxExecPassesSignalsOn_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGINT") << int(SIGINT);
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGHUP") << int(SIGHUP);
        QTest::newRow("SIGQUIT") << int(SIGQUIT);
    }
    void ezxExecPassesSignalsOn()
    {
        EZX_REQUIRE_ROOT("run ezx-exec");
        QFETCH(int, signal);
        const QString out = m_dir.filePath(QStringLiteral("signalled"));
        ProbeReaper reaper(out);
        Child child(QStringLiteral(EZX_EXEC_BIN), {CHILD_STATE_BIN, out, "wait"});
        QCOMPARE(child.lines(1), QStringList{"ready"});
        QCOMPARE(::kill(pid_t(child.pid()), signal), 0);
        QVERIFY(child.finish());
        QCOMPARE(child.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.process().exitCode(), 128 + signal);
    }

    // As shells end a job: the signal, then SIGCONT, so that a program stopped after its
    // execve() runs its handler, and ends by it. On a pty, under job control, a stop
    // from elsewhere stops the program alone: ezx-exec, not stopped, still ends it.
    void ezxExecEndsAStoppedProgram_data()
    {
        QTest::addColumn<int>("signal");
        QTest::addColumn<bool>("onTerminal");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("SIGTERM, on a pty of its own") << int(SIGTERM) << true;
    }
    void ezxExecEndsAStoppedProgram()
    {
        EZX_REQUIRE_ROOT("run ezx-exec");
        QFETCH(int, signal);
        QFETCH(bool, onTerminal);
        const QString out = m_dir.filePath(QStringLiteral("stopped"));
        QFile::remove(out);
        ProbeReaper reaper(out);
        const QStringList ezxExec{EZX_EXEC_BIN, CHILD_STATE_BIN, out, "catch"};
        QProcess process;
        if (onTerminal)
            process.start(QStringLiteral(PTY_RUN_BIN), QStringList{"--job"} + ezxExec);
        else
            process.start(ezxExec.first(), ezxExec.mid(1));
        // Its state is written, at once, before it says "ready".
        QVERIFY(QTest::qWaitFor([&] { return facts(out).contains(QStringLiteral("tty")); }, 10000));
        const int program = facts(out).value("pid").toInt();
        QVERIFY(program > 0);
        const qint64 ezx = onTerminal ? parentOf(program) : process.processId();
        QVERIFY(ezx > 0);
        QCOMPARE(::kill(pid_t(program), SIGSTOP), 0);
        QVERIFY(reachesState(program, 'T'));
        QCOMPARE(::kill(pid_t(ezx), signal), 0);
        QVERIFY2(process.waitForFinished(3000), "ezx-exec did not end with its program stopped");
        if (!onTerminal) {
            QCOMPARE(process.exitCode(), signal); // the program's handler ran
            return;
        }
        const QByteArray err = process.readAllStandardError();
        QVERIFY2(err.contains("pty-run: exit " + QByteArray::number(signal) + "\n"), err.constData());
        QVERIFY2(!process.readAllStandardOutput().contains("job stopped"), "ezx-exec stopped with its program");
    }

    // Stopped by the application user, before its execve() (with every signal blocked)
    // or after, whichever the race gives.
    void ezxExecEndsOnSigtermWhenItsChildIsStopped()
    {
        EZX_REQUIRE_ROOT("stop processes as the application user in a PID namespace");
        // Whatever is left ends with the namespace.
        const QString out = m_dir.filePath(QStringLiteral("raced"));
        const Run ran = run(QStringLiteral(START_RACE_BIN), {"term", EZX_EXEC_BIN, CHILD_STATE_BIN, out, "wait"});
        QVERIFY2(ran.exitCode == 0, ran.err.constData());
        const QMap<QString, QString> got = factsOf(ran.out);
        qInfo("the child was stopped: %s", qPrintable(got.value("child")));
        QVERIFY2(got.value("ended-ms") != QLatin1String("none"), ran.out.constData());
        // The start's deadline (1 s), then the signal.
        QVERIFY2(got.value("ended-ms").toInt() < 3000, ran.out.constData());
        QCOMPARE(got.value("status"), QString::number(128 + SIGTERM));
    }

    // A process of the application user stops every new one while 200 starts run on 10
    // threads: none holds its caller past the start's deadline.
    void stoppedChildrenHoldNoCaller()
    {
        EZX_REQUIRE_ROOT("stop processes as the application user in a PID namespace");
        const Run ran = run(QStringLiteral(START_RACE_BIN), {"starts", "200", "10", "/bin/true"},
                            QProcessEnvironment::systemEnvironment(), 120000);
        QVERIFY2(ran.exitCode == 0, ran.err.constData());
        const QMap<QString, QString> got = factsOf(ran.out);
        qInfo("stopped before their execve: %s of 200; the slowest of those starts: %s ms, of the others: %s ms",
              qPrintable(got.value("stopped-before-exec")), qPrintable(got.value("slowest-held-ms")),
              qPrintable(got.value("slowest-other-ms")));
        QCOMPARE(got.value("starts"), QStringLiteral("200"));
        QCOMPARE(got.value("failed"), QStringLiteral("0"));
        // A stopped child costs its caller the deadline (1 s) on top of what a start
        // costs on this machine just now (much, under emulation), and no more.
        QVERIFY2(got.value("slowest-held-ms").toInt() < got.value("slowest-other-ms").toInt() + 2500,
                 ran.out.constData());
        // Each of those a caller stopped waiting for, and the log says so.
        QCOMPARE(int(ran.err.count("ezx.exec: not waiting longer for pid ")), got.value("stopped-before-exec").toInt());
    }

    void ezxExecKilledLeavesNoProgramBehind()
    {
        EZX_REQUIRE_ROOT("run ezx-exec");
        const QString out = m_dir.filePath(QStringLiteral("orphan"));
        ProbeReaper reaper(out);
        Child child(QStringLiteral(EZX_EXEC_BIN), {CHILD_STATE_BIN, out, "wait"});
        QCOMPARE(child.lines(1), QStringList{"ready"});
        const int program = facts(out).value("pid").toInt();
        QVERIFY(program > 0);
        const int pidfd = int(::syscall(SYS_pidfd_open, program, 0));
        QVERIFY(pidfd >= 0);
        QCOMPARE(::kill(pid_t(child.pid()), SIGKILL), 0);
        pollfd ended{pidfd, POLLIN, 0};
        const bool programEnded = ::poll(&ended, 1, 10000) == 1;
        ::close(pidfd);
        QVERIFY2(programEnded, "the program outlived ezx-exec");
        QVERIFY(child.finish());
    }

    // As a shell runs a job: in a process group of its own, its parent in another one
    // of the same session, so that a stop is not dropped as in an orphaned group.
    void ctrlZStopsTheProgramWithEzxExec()
    {
        EZX_REQUIRE_ROOT("run ezx-exec");
        const QString out = m_dir.filePath(QStringLiteral("suspended"));
        ProbeReaper reaper(out);
        QProcess job;
        job.setChildProcessModifier([] { ::setpgid(0, 0); });
        job.start(QStringLiteral(EZX_EXEC_BIN), {CHILD_STATE_BIN, out, "wait"});
        QVERIFY(job.waitForReadyRead(10000));
        QCOMPARE(job.readLine(), QByteArray("ready\n"));
        const qint64 ezx = job.processId();
        const int program = facts(out).value("pid").toInt();
        QVERIFY(program > 0);

        // Ctrl-Z: the terminal sends SIGTSTP to the foreground group.
        QCOMPARE(::kill(pid_t(-ezx), SIGTSTP), 0);
        QVERIFY2(reachesState(ezx, 'T'), "ezx-exec stops");
        QVERIFY2(reachesState(program, 'T'), "the program stops");
        // fg: SIGCONT to the group.
        QCOMPARE(::kill(pid_t(-ezx), SIGCONT), 0);
        QVERIFY2(reachesState(program, 'S'), "the program goes on");
        QVERIFY2(reachesState(ezx, 'S'), "ezx-exec goes on");

        QCOMPARE(::kill(pid_t(ezx), SIGTERM), 0);
        QVERIFY(job.waitForFinished(10000));
        QCOMPARE(job.exitCode(), 128 + SIGTERM);
    }

    void ezxExecLeavesIgnoredSignalsIgnored()
    {
        EZX_REQUIRE_ROOT("run ezx-exec");
        const QString out = m_dir.filePath(QStringLiteral("nohup"));
        ProbeReaper reaper(out);
        // As nohup starts it. The shell's exec keeps the pid.
        Child child(QStringLiteral("/bin/sh"),
                    {"-c", "trap '' HUP; exec \"$0\" \"$@\"", EZX_EXEC_BIN, CHILD_STATE_BIN, out, "wait"});
        QCOMPARE(child.lines(1), QStringList{"ready"});
        const auto mask = [&](const char *key) {
            const QString status = QString::fromLatin1(readFile(QStringLiteral("/proc/%1/status").arg(child.pid())));
            const QString line = status.section(QLatin1String(key), 1, 1).section(QLatin1Char('\n'), 0, 0);
            return line.trimmed().toULongLong(nullptr, 16);
        };
        const quint64 hup = 1ull << (SIGHUP - 1);
        const quint64 term = 1ull << (SIGTERM - 1);
        // Ignored, the kernel drops a SIGHUP before anyone could pass it on; blocked, it
        // would keep it for the taker of the others.
        QCOMPARE(mask("SigIgn:") & (hup | term), hup);
        QCOMPARE(mask("SigBlk:") & (hup | term), term);
        QCOMPARE(::kill(pid_t(child.pid()), SIGTERM), 0);
        QVERIFY(child.finish());
        QCOMPARE(child.process().exitCode(), 128 + SIGTERM);
    }

    void concurrentFailuresWriteWholeLines()
    {
        const int starts = 200;
        int fds[2];
        QCOMPARE(::pipe2(fds, O_CLOEXEC), 0);
        QVERIFY(fillPipe(fds[1]));
        // Every child finds standard error full: it ends all the same, and its line
        // waits for room without holding the caller.
        const int savedErr = ::dup(STDERR_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        QList<int> pids;
        const QString missing = m_dir.filePath(QStringLiteral("no-such-program"));
        for (int i = 0; i < starts; ++i)
            pids << m_exec.doExec(missing, launchGid(), launchUid(), {}, {});
        ::dup2(savedErr, STDERR_FILENO);
        ::close(savedErr);
        ::close(fds[1]);
        // Before anyone reads: no line holds its child back.
        for (int pid : std::as_const(pids))
            QCOMPARE(waitStatus(pid), 255);
        const QByteArray written = drain(fds[0]);
        ::close(fds[0]);
        const QList<QByteArray> lines = written.split('\n');
        int reports = 0;
        for (const QByteArray &line : lines) {
            if (line.isEmpty())
                continue;
            QCOMPARE(line, QByteArray("::execl error:: No such file or directory"));
            ++reports;
        }
        QCOMPARE(reports, starts);
    }
};

EZX_TEST_MAIN(TestSysexec)
#include "tst_sysexec.moc"
