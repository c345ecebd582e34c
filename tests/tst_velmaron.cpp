// SPDX-License-Identifier: MIT
#include "ZMsg.h"
#include "qcopchannel.h"
#include "qcopspoolfile.h"
#include "testsupport.h"
#include "velmaron.h"

#include <QKeyEvent>
#include <QMetaMethod>

#include <csignal>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

QStringList describe(const QList<Seen> &seen)
{
    QStringList out;
    for (const Seen &one : seen)
        out << QString::fromLatin1(one.channel + ' ' + one.message + ' ' + one.data.toHex());
    return out;
}

// Points the application's first argument somewhere else for one test.
class ProgramPath
{
public:
    explicit ProgramPath(const QByteArray &path) : m_path(path)
    {
        m_saved = ZApplication::instance()->argv()[0];
        ZApplication::instance()->argv()[0] = m_path.data();
    }
    ~ProgramPath() { ZApplication::instance()->argv()[0] = m_saved; }

private:
    QByteArray m_path;
    char *m_saved;
};

constexpr int kKilledGroup = 1;
constexpr int kKilledEveryone = 2;
constexpr int kBystanderGone = 4;
constexpr int kNoPidNamespace = 77;

// Runs in a forked child: its own child is the init of a new PID namespace and leads
// a session of its own, so that its group and "everyone" hold only itself, whom no
// signal from inside can kill, and a bystander. The exit status: the k* bits above.
int pidKillInPidNamespace(Velmaron *launcher)
{
    // An ordinary user holds no capability here: a user namespace of its own gives one.
    if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
        return kNoPidNamespace;
    const pid_t init = ::fork();
    if (init < 0)
        return kNoPidNamespace;
    if (init == 0) {
        ::setsid();
        const pid_t bystander = ::fork();
        if (bystander == 0) {
            for (;;)
                ::pause();
        }
        int result = 0;
        if (launcher->pidKill(0))
            result |= kKilledGroup;
        if (launcher->pidKill(-1))
            result |= kKilledEveryone;
        if (bystander < 0 || ::waitpid(bystander, nullptr, WNOHANG) != 0)
            result |= kBystanderGone;
        ::kill(bystander, SIGKILL);
        ::waitpid(bystander, nullptr, 0);
        ::_exit(result);
    }
    int status = 0;
    if (::waitpid(init, &status, 0) != init || !WIFEXITED(status))
        return kBystanderGone | kKilledGroup | kKilledEveryone;
    return WEXITSTATUS(status);
}

} // namespace

class TestVelmaron : public QObject
{
    Q_OBJECT

    const QString m_kvmSpool = QStringLiteral("/tmp/qcop-msg-kvm");
    SpoolGuard m_kvmGuard{m_kvmSpool};
    QTemporaryDir m_dir;
    RecordingBusybox m_busybox;
    Velmaron *m_launcher = nullptr;

    QString log() const { return QString::fromLocal8Bit(m_busybox.log()); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_kvmGuard.isValid(), qPrintable(m_kvmGuard.errorString()));
        QVERIFY(m_dir.isValid());
        // A recording busybox first on PATH, and a run.sh beside the program path.
        QVERIFY(m_busybox.create(m_dir.filePath(QStringLiteral("bin")), m_dir.filePath(QStringLiteral("log"))));
        m_busybox.putFirstOnPath();
        QVERIFY(writeFile(m_dir.filePath(QStringLiteral("run.sh")), "sleep 0.2\n" + m_busybox.recordCommand("run.sh $0")));

        ProgramPath path(m_dir.filePath(QStringLiteral("launch")).toLocal8Bit());
        m_launcher = new Velmaron(nullptr, nullptr, 0);
    }
    void cleanupTestCase()
    {
        delete m_launcher;
    }

    void constructorRunsScriptThenKillCommand()
    {
        const QString script = m_dir.path() + QStringLiteral("//run.sh");
        QCOMPARE(log(), QStringLiteral("run.sh %1\nbusybox killall davoduv\n").arg(script));
        QVERIFY2(!QuitProbe::requested(), "with nothing to hand over, start-up leaves the loop to run");
        QCOMPARE(m_launcher->programDir, m_dir.path() + QLatin1Char('/'));
        QVERIFY(!m_launcher->isVisible());
        QCOMPARE(m_launcher->objectName(), QStringLiteral("ZMainWidget"));
    }

    void slotTable()
    {
        const QMetaObject *meta = m_launcher->metaObject();
        QCOMPARE(meta->className(), "Velmaron");
        QCOMPARE(meta->superClass()->className(), "ZKbMainWidget");
        QStringList names;
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            const QMetaMethod method = meta->method(i);
            QCOMPARE(method.methodType(), QMetaMethod::Slot);
            QCOMPARE(method.access(), QMetaMethod::Public);
            names << QString::fromLatin1(method.methodSignature());
        }
        QCOMPARE(names, (QStringList{"about()", "lbProcSel(int)", "lbAppSel(int)", "slotRaise()",
                                     "slotReturnToIdle(int)", "menu_procShow()", "menu_procQuit()",
                                     "menu_procKill()", "menu_procInfo()", "menu_appSetting()",
                                     "menu_appDel()", "menu_appAdd()", "slotPageChanged(QWidget*)"}));
        QCOMPARE(Velmaron::tr("x"), QStringLiteral("x"));
    }

    void raiseAndReturnToIdleSlots()
    {
        QVERIFY(QMetaObject::invokeMethod(m_launcher, "slotRaise"));
        QVERIFY(m_launcher->isVisible());
        QVERIFY(QMetaObject::invokeMethod(m_launcher, "slotReturnToIdle", Q_ARG(int, 7)));
        QVERIFY(!m_launcher->isVisible());
    }

    void closeKeyPressEndsTheApplication_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("consumed");
        QTest::newRow("press 0x1031") << int(QEvent::KeyPress) << 0x1031 << true;
        QTest::newRow("release 0x1031") << int(QEvent::KeyRelease) << 0x1031 << false;
        QTest::newRow("press other key") << int(QEvent::KeyPress) << int(Qt::Key_F3) << false;
    }
    void closeKeyPressEndsTheApplication()
    {
        QFETCH(int, type);
        QFETCH(int, key);
        QFETCH(bool, consumed);
        QObject watched;
        QKeyEvent event(QEvent::Type(type), key, Qt::NoModifier);
        QCOMPARE(m_launcher->eventFilter(&watched, &event), consumed);
        QCOMPARE(QuitProbe::requested(), consumed);
    }

    void programDir_data()
    {
        QTest::addColumn<QByteArray>("argv0");
        QTest::addColumn<QString>("dir");
        QTest::newRow("absolute") << QByteArray("/mmc/app/launch") << "/mmc/app/";
        QTest::newRow("relative") << QByteArray("./launch") << "./";
        QTest::newRow("no slash") << QByteArray("launch") << "";
        QTest::newRow("latin1") << QByteArray("/mmc/caf\xe9/launch") << QString::fromLatin1("/mmc/caf\xe9/");
    }
    void programDir()
    {
        QFETCH(QByteArray, argv0);
        QFETCH(QString, dir);
        const QString saved = m_launcher->programDir;
        ProgramPath path(argv0);
        QCOMPARE(m_launcher->getProgramDir(), dir);
        QCOMPARE(m_launcher->programDir, dir);
        QCOMPARE(m_launcher->getProgramDir().isNull(), false);
        m_launcher->programDir = saved;
    }

    void sendMesAndPidQuitGoStraightToTheChannel()
    {
        BusWatch watch;
        auto receiver = listener({"EZX/Application/77"});
        m_launcher->sendMes(123, QStringLiteral("raise()"));
        m_launcher->pidQuit(77);
        QCOMPARE(describe(watch.settle()), (QStringList{"EZX/Application/123 raise() ", "EZX/Application/77 quickQuit() "}));
        QCOMPARE(receiver->lines(1), QStringList{"EZX/Application/77 quickQuit()"});
        QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/qcop-msg-123")));
    }

    void goToIdle_data()
    {
        QTest::addColumn<bool>("notifySystem");
        QTest::addColumn<bool>("raiseAfter");
        QTest::addColumn<QStringList>("expected");
        const QString kvm = QStringLiteral("EZX/Application/kvm ReturnToIdle(int) ffffec78");
        const QString system = QStringLiteral("EZX/System ReturnToIdle(int) ffffec77");
        const QString raise = QStringLiteral("EZX/Application/0 raise() ");
        QTest::newRow("switches off") << false << false << QStringList{kvm};
        QTest::newRow("notify system") << true << false << QStringList{system, kvm};
        QTest::newRow("raise after") << false << true << QStringList{kvm, raise};
        QTest::newRow("both") << true << true << QStringList{system, kvm, raise};
    }
    void goToIdle()
    {
        QFETCH(bool, notifySystem);
        QFETCH(bool, raiseAfter);
        QFETCH(QStringList, expected);
        QCopChannel kvm("EZX/Application/kvm");
        BusWatch watch;
        m_launcher->notifySystemIdle = notifySystem;
        m_launcher->raiseAfterIdle = raiseAfter;
        m_launcher->raisePid = 0;
        bool handled = false;
        QMetaObject::invokeMethod(this, [&] { handled = true; }, Qt::QueuedConnection);
        m_launcher->goToIdle();
        m_launcher->notifySystemIdle = m_launcher->raiseAfterIdle = false;
        QVERIFY2(handled, "pending events run inside goToIdle");
        QCOMPARE(describe(watch.settle()), expected);
    }

    void goToIdleSpoolsForAnAbsentKvm()
    {
        const SpoolGuard noSpoolYet(m_kvmSpool);
        QVERIFY2(noSpoolYet.isValid(), qPrintable(noSpoolYet.errorString()));
        BusWatch watch;
        m_launcher->goToIdle();
        QCOMPARE(readFile(m_kvmSpool), spoolRecord("EZX/Application/kvm", "ReturnToIdle(int)", encode(qint32(-5000))));
        QVERIFY(watch.settle().isEmpty());
    }

    void pidToTopIdlesRaisesAndQuits()
    {
        QCopChannel kvm("EZX/Application/kvm");
        BusWatch watch;
        QVERIFY2(m_launcher->pidToTop(321), "the raise went out: a hand-over");
        QCOMPARE(describe(watch.settle()),
                 (QStringList{"EZX/Application/kvm ReturnToIdle(int) ffffec78", "EZX/Application/321 raise() "}));
        QVERIFY(QuitProbe::requested());
    }

    void pidKill()
    {
        Child victim(QStringLiteral(IDLE_BIN));
        const int pid = int(victim.pid());
        QVERIFY(pid > 0);
        QVERIFY(m_launcher->pidKill(pid));
        QVERIFY(victim.finish());
        QCOMPARE(victim.process().exitStatus(), QProcess::CrashExit);
        QVERIFY2(!m_launcher->pidKill(pid), "the process has gone and been collected");
    }

    // 0 and -1 would be a process group and every process there is: tried where a kill
    // that slipped past the guard reaches nothing but a bystander of the test's own.
    void pidKillRefusesGroupsAndEveryone()
    {
        int status = 0;
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(pidKillInPidNamespace(m_launcher));
        QVERIFY(child > 0);
        const bool ended = QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000);
        if (!ended) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        QVERIFY2(ended, "the namespace's init reported back");
        QVERIFY(WIFEXITED(status));
        if (WEXITSTATUS(status) == kNoPidNamespace)
            QSKIP("no PID namespace can be had here");
        QVERIFY2(!(WEXITSTATUS(status) & kKilledGroup), "pidKill(0) signalled its process group");
        QVERIFY2(!(WEXITSTATUS(status) & kKilledEveryone), "pidKill(-1) signalled every process");
        QVERIFY2(!(WEXITSTATUS(status) & kBystanderGone), "the bystander was killed");
        QCOMPARE(WEXITSTATUS(status), 0);
    }

    void processIsRuning()
    {
        QVERIFY(m_launcher->processIsRuning(int(QCoreApplication::applicationPid())));
        Child gone(QStringLiteral(IDLE_BIN));
        const int pid = int(gone.pid());
        gone.kill();
        QVERIFY(!m_launcher->processIsRuning(pid));
    }

    void processIsRuningIsFalseForKernelThreads()
    {
        // Kernel threads are children of kthreadd, pid 2, where the pid namespace shows it.
        if (readFile(QStringLiteral("/proc/2/comm")).trimmed() != "kthreadd")
            QSKIP("no kernel threads are visible here");
        QVERIFY(!m_launcher->processIsRuning(2));
    }

    void readFileLine_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("isNull");
        QTest::newRow("two lines") << QByteArray("abc\ndef") << "abc" << false;
        QTest::newRow("no line end") << QByteArray("abc") << "abc" << false;
        QTest::newRow("empty") << QByteArray("") << QString() << true;
        QTest::newRow("missing") << QByteArray() << QString() << true;
    }
    void readFileLine()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, line);
        QFETCH(bool, isNull);
        const QString path = m_dir.filePath(QStringLiteral("line"));
        QFile::remove(path);
        if (!content.isNull())
            QVERIFY(writeFile(path, content));
        QCOMPARE(m_launcher->readFileLine(path), line);
        QCOMPARE(m_launcher->readFileLine(path).isNull(), isNull);
    }

    void procFilter_data()
    {
        QTest::addColumn<bool>("filtering");
        QTest::addColumn<QString>("cmdline");
        QTest::addColumn<bool>("passes");
        QTest::newRow("off: phone") << false << "phone" << true;
        QTest::newRow("phone") << true << "phone" << false;
        QTest::newRow("velmaron") << true << "velmaron" << false;
        QTest::newRow("misc1") << true << "misc1" << false;
        QTest::newRow("Phone") << true << "Phone" << true;
        QTest::newRow("misc") << true << "misc" << true;
        QTest::newRow("empty") << true << "" << true;
        QTest::newRow("across entries") << true << "am!phone" << false;
        QTest::newRow("full path and args") << true << "/usr/SYSqtapp/phone/phone -x" << false;
        QTest::newRow("raw cmdline") << true << QStringLiteral("/usr/bin/br%1--x%1").arg(QChar(0)) << false;
        QTest::newRow("other app") << true << "/mmc/app/dazadavod" << true;
    }
    void procFilter()
    {
        QFETCH(bool, filtering);
        QFETCH(QString, cmdline);
        QFETCH(bool, passes);
        m_launcher->filterSystemProcs = filtering;
        QCOMPARE(m_launcher->procFilter(cmdline), passes);
        m_launcher->filterSystemProcs = false;
    }

    void extractExecName_data()
    {
        QTest::addColumn<QString>("cmdline");
        QTest::addColumn<QString>("name");
        QTest::newRow("bare") << "phone" << "phone";
        QTest::newRow("path and args") << "/usr/SYSqtapp/phone/phone -x" << "phone";
        QTest::newRow("trailing blank") << "/mmc/rb/dazadavod " << "dazadavod";
        QTest::newRow("empty") << "" << "";
    }
    void extractExecName()
    {
        QFETCH(QString, cmdline);
        QFETCH(QString, name);
        QCOMPARE(m_launcher->extractExecName(cmdline), name);
    }
};

EZX_TEST_MAIN(TestVelmaron)
#include "tst_velmaron.moc"
