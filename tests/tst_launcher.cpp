// SPDX-License-Identifier: MIT
// The velmaron program, run for real from program folders of the test's own.
#include "ZMsg.h"
#include "qcopchannel.h"
#include "qcopspoolfile.h"
#include "testsupport.h"

#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <unistd.h>

using namespace TestSupport;

class TestLauncher : public QObject
{
    Q_OBJECT

    QTemporaryDir m_root;
    RecordingBusybox m_busybox;

    // A program folder holding the launcher (by a link) and, unless told, a run.sh.
    QString programFolder(const QString &name, const QByteArray &script)
    {
        const QString dir = m_root.filePath(name);
        if (!QDir().mkpath(dir))
            return QString();
        QFile::link(QStringLiteral(VELMARON_BIN), dir + QStringLiteral("/launch"));
        if (!script.isNull())
            writeFile(dir + QStringLiteral("/run.sh"), script);
        return dir;
    }

    // The launcher of a program folder, with the recording busybox, answering loop round trips.
    ChildOptions launcherOptions() const
    {
        ChildOptions options;
        options.environment = m_busybox.environment();
        options.workingDirectory = m_root.path();
        options.loopProbe = true;
        return options;
    }

    std::unique_ptr<Child> example(const QString &program, const QStringList &args = {})
    {
        auto child = std::make_unique<Child>(program, args);
        if (child->lines(1).isEmpty())
            qWarning("example application did not start");
        return child;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        QVERIFY(m_busybox.create(m_root.filePath(QStringLiteral("bin")), m_root.filePath(QStringLiteral("log"))));
    }
    void init()
    {
        m_busybox.clearLog();
    }

    void runsTheFoldersScriptAndWaitsThenKills_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<int>("scriptExit");
        // Started by a relative path, so that the folder is what the shell sees first.
        QTest::addColumn<bool>("relative");
        QTest::newRow("plain folder") << "plain" << 0 << false;
        QTest::newRow("blank and shell characters") << "a b;$(touch pwned)'\"&`touch pwned2`" << 0 << false;
        QTest::newRow("failing script") << "failing" << 3 << false;
        QTest::newRow("relative folder") << "rel" << 0 << true;
        QTest::newRow("folder like an option") << "-x" << 0 << true;
        QTest::newRow("folder like a plus option") << "+x" << 0 << true;
    }
    void runsTheFoldersScriptAndWaitsThenKills()
    {
        QFETCH(QString, folder);
        QFETCH(int, scriptExit);
        QFETCH(bool, relative);
        // The pause lets a launcher that did not wait for the script show it, by the order.
        const QByteArray script = m_busybox.recordCommand("run.sh $0 $#") + "sleep 0.5\n"
                                  + m_busybox.recordCommand("run.sh end") + "exit " + QByteArray::number(scriptExit) + "\n";
        const QString dir = programFolder(folder, script);
        QVERIFY(!dir.isEmpty());

        const QString startedAs = relative ? folder : dir;
        Child launcher(startedAs + QStringLiteral("/launch"), {}, launcherOptions());
        QVERIFY(m_busybox.waitForLines(3));
        QCOMPARE(m_busybox.logLines(), (QStringList{QStringLiteral("run.sh %1//run.sh 0").arg(startedAs), QStringLiteral("run.sh end"),
                                                    QStringLiteral("busybox killall davoduv")}));
        // Start-up done, it waits in its loop until told to quit.
        QVERIFY2(launcher.loopRoundTrip(), "its event loop answers");
        QCOMPARE(launcher.process().state(), QProcess::Running);
        // Nothing of the folder's name ran: the shell would have touched these where it runs.
        QVERIFY(!QFileInfo::exists(m_root.filePath(QStringLiteral("pwned"))));
        QVERIFY(!QFileInfo::exists(m_root.filePath(QStringLiteral("pwned2"))));

        const QByteArray channel = appChannel(launcher.pid());
        QVERIFY(QCopChannel::isRegistered(channel));
        QCopChannel::send(channel, "quickQuit()", QByteArray());
        QVERIFY(launcher.finish());
        QCOMPARE(launcher.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(launcher.process().exitCode(), 0);
        QVERIFY(waitRegistered(channel, false));
    }

    // A lone --help or --version answers and does nothing else; other arguments are
    // the launcher's to ignore.
    void informationArgumentsRunNothing_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("outStarts");
        QTest::newRow("--help") << QStringList{"--help"} << QByteArray("usage: velmaron\n");
        QTest::newRow("--version") << QStringList{"--version"} << QByteArray("velmaron " EZX_PROJECT_VERSION "\n");
    }
    void informationArgumentsRunNothing()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, outStarts);
        const QString dir = programFolder(QStringLiteral("info"), m_busybox.recordCommand("run.sh"));
        const Run ran = run(dir + QStringLiteral("/launch"), args, m_busybox.environment());
        QCOMPARE(ran.exitCode, 0);
        QVERIFY2(ran.out.startsWith(outStarts), ran.out.constData());
        QVERIFY2(ran.err.isEmpty(), ran.err.constData());
        // Had it started, the start-up would be in the log before its end.
        QCOMPARE(m_busybox.logLines(), QStringList());
    }

    void otherArgumentsAreIgnored_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("--help with more") << QStringList{"--help", "x"};
        QTest::newRow("unknown option") << QStringList{"--bogus"};
        QTest::newRow("-h") << QStringList{"-h"};
    }
    void otherArgumentsAreIgnored()
    {
        QFETCH(QStringList, args);
        const QString dir = programFolder(QStringLiteral("ignored"), m_busybox.recordCommand("run.sh"));
        Child launcher(dir + QStringLiteral("/launch"), args, launcherOptions());
        QVERIFY(m_busybox.waitForLines(2));
        QCOMPARE(m_busybox.logLines(), (QStringList{QStringLiteral("run.sh"), QStringLiteral("busybox killall davoduv")}));
        QVERIFY(launcher.loopRoundTrip());
        QCopChannel::send(appChannel(launcher.pid()), "quickQuit()", QByteArray());
        QVERIFY(launcher.finish());
        QCOMPARE(launcher.process().exitCode(), 0);
        QCOMPARE(launcher.process().readAllStandardOutput(), QByteArray());
    }

    void missingScriptStillKills()
    {
        const QString dir = programFolder(QStringLiteral("empty"), QByteArray());
        Child launcher(dir + QStringLiteral("/launch"), {}, m_busybox.environment());
        QVERIFY(m_busybox.waitForLines(1));
        QCOMPARE(m_busybox.logLines(), QStringList{QStringLiteral("busybox killall davoduv")});
        QCopChannel::send(appChannel(launcher.pid()), "quickQuit()", QByteArray());
        QVERIFY(launcher.finish());
        QCOMPARE(launcher.process().exitCode(), 0);
    }

    void saysNothingUnlessAsked_data()
    {
        QTest::addColumn<QString>("rules");
        QTest::addColumn<QStringList>("said");
        QTest::newRow("by default") << QString() << QStringList();
        QTest::newRow("asked for its own texts")
            << "ezx.launcher.info=true" << QStringList{"ezx.launcher: Get runing proc", "ezx.launcher: Get runing proc: End"};
    }
    void saysNothingUnlessAsked()
    {
        QFETCH(QString, rules);
        QFETCH(QStringList, said);
        const QString dir = programFolder(QStringLiteral("quiet"), m_busybox.recordCommand("run.sh"));
        ChildOptions options = launcherOptions();
        // Qt would complain of it, running as root.
        options.environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        if (!rules.isEmpty())
            options.environment.insert(QStringLiteral("QT_LOGGING_RULES"), rules);
        Child launcher(dir + QStringLiteral("/launch"), {}, options);
        QVERIFY(m_busybox.waitForLines(2));
        QVERIFY(launcher.loopRoundTrip());
        QCopChannel::send(appChannel(launcher.pid()), "quickQuit()", QByteArray());
        QVERIFY(launcher.finish());
        QCOMPARE(launcher.process().readAllStandardOutput(), QByteArray());
        QStringList lines = QString::fromLocal8Bit(launcher.process().readAllStandardError()).split(QLatin1Char('\n'));
        lines.removeAll(QString());
        QCOMPARE(lines, said);
    }

    void programsItStartsChooseTheirOwnPlatform_data()
    {
        QTest::addColumn<QString>("given");
        QTest::newRow("chosen by the launcher") << QString();
        QTest::newRow("chosen by its caller") << "minimal";
    }
    void programsItStartsChooseTheirOwnPlatform()
    {
        QFETCH(QString, given);
        const QString dir = programFolder(QStringLiteral("platform"), m_busybox.recordCommand("platform ${QT_QPA_PLATFORM-unset}"));
        ChildOptions options = launcherOptions();
        options.environment.remove(QStringLiteral("DISPLAY"));
        options.environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        options.environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (!given.isEmpty())
            options.environment.insert(QStringLiteral("QT_QPA_PLATFORM"), given);
        Child launcher(dir + QStringLiteral("/launch"), {}, options);
        QVERIFY(m_busybox.waitForLines(2));
        QCOMPARE(m_busybox.logLines().value(0), QStringLiteral("platform ") + (given.isEmpty() ? QStringLiteral("unset") : given));
        QCopChannel::send(appChannel(launcher.pid()), "quickQuit()", QByteArray());
        QVERIFY(launcher.finish());
        QCOMPARE(launcher.process().exitCode(), 0);
    }

    void startsWithoutABus()
    {
        const QString dir = programFolder(QStringLiteral("nobus"), m_busybox.recordCommand("run.sh"));
        ChildOptions options = launcherOptions();
        options.environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/bus"));
        Child launcher(dir + QStringLiteral("/launch"), {}, options);
        QVERIFY(m_busybox.waitForLines(2));
        QCOMPARE(m_busybox.logLines(), (QStringList{QStringLiteral("run.sh"), QStringLiteral("busybox killall davoduv")}));
        QVERIFY2(launcher.loopRoundTrip(), "it runs its loop like any other start");
        QCOMPARE(launcher.process().state(), QProcess::Running);
    }

    void handsTheFrontToRunningMatchesInDirectoryOrder()
    {
        const QString apps = m_root.filePath(QStringLiteral("apps"));
        QVERIFY(QDir().mkpath(apps));
        QVERIFY(QFile::link(QStringLiteral(EXAMPLE_BIN), apps + QStringLiteral("/dazadavod")));
        QVERIFY(QFile::link(QStringLiteral(IDLE_BIN), apps + QStringLiteral("/dazadavod-unregistered")));

        auto byName = example(apps + QStringLiteral("/dazadavod"));
        auto byArgument = example(QStringLiteral(EXAMPLE_BIN), {QStringLiteral("--title"), QStringLiteral("x-dazadavod-y")});
        auto other = example(QStringLiteral(EXAMPLE_BIN));
        Child unregistered(apps + QStringLiteral("/dazadavod-unregistered"));
        QVERIFY(!QCopChannel::isRegistered(appChannel(unregistered.pid())));

        QList<qint64> matches{byName->pid(), byArgument->pid()};
        std::sort(matches.begin(), matches.end());
        auto watcher = listener({"EZX/Application/kvm", appChannel(matches[0]), appChannel(matches[1]),
                                 appChannel(other->pid())});

        const QString dir = programFolder(QStringLiteral("handover"), m_busybox.recordCommand("run.sh"));
        const Run launched = run(dir + QStringLiteral("/launch"), {}, m_busybox.environment());
        QCOMPARE(launched.exitCode, 0); // ends by itself: the hand-over asked it to quit

        const QString kvm = QStringLiteral("EZX/Application/kvm ReturnToIdle(int) int:-5000");
        QCOMPARE(watcher->lines(4), (QStringList{kvm, QString::fromLatin1(appChannel(matches[0])) + " raise()", kvm,
                                                 QString::fromLatin1(appChannel(matches[1])) + " raise()"}));
        QCOMPARE(m_busybox.logLines(), (QStringList{QStringLiteral("busybox killall davoduv"), QStringLiteral("busybox killall davoduv"),
                                                    QStringLiteral("run.sh"), QStringLiteral("busybox killall davoduv")}));
        QCOMPARE(byName->lines(2).value(1), QString::fromLatin1(appChannel(byName->pid())) + " raise()");
        QCOMPARE(byArgument->lines(2).value(1), QString::fromLatin1(appChannel(byArgument->pid())) + " raise()");
        // Nothing more: the launcher has ended, so all it sent is ahead of a marker on the
        // other application's channel, where the watcher listens too.
        const QByteArray otherChannel = appChannel(other->pid());
        QCOMPARE(printedBeforeMarker(*other, otherChannel), QStringList{"listening on " + QString::fromLatin1(otherChannel)});
        QCOMPARE(printedBeforeMarker(*watcher, otherChannel).size(), 4);
    }

    // A folder named after the application holds the launcher too: the launcher's own
    // command line holds the word, and its channel is registered, yet it is no match.
    void neverHandsOverToItself()
    {
        const QString dir = programFolder(QStringLiteral("x-dazadavod-y"), m_busybox.recordCommand("run.sh"));
        BusWatch watch;
        Child launcher(dir + QStringLiteral("/launch"), {}, launcherOptions());
        QVERIFY(m_busybox.waitForLines(2));
        QCOMPARE(m_busybox.logLines(), (QStringList{QStringLiteral("run.sh"), QStringLiteral("busybox killall davoduv")}));
        QVERIFY2(launcher.loopRoundTrip(), "no hand-over: it waits in its loop");
        QVERIFY2(watch.settle().isEmpty(), "it raised nobody, itself least");
        QCopChannel::send(appChannel(launcher.pid()), "quickQuit()", QByteArray());
        QVERIFY(launcher.finish());
        QCOMPARE(launcher.process().exitCode(), 0);
    }

    // The bus goes between the scan and the raise: the raise is not sent, so nothing
    // was handed over, and the launcher goes on as if it had found no match. The
    // moment is made certain by holding the idle request's spool file: the launcher
    // is stopped as it opens it, the bus killed, and the launcher let go.
    void aRaiseThatCannotBeSentIsNoHandOver()
    {
        const QString kvmSpool = QStringLiteral("/tmp/qcop-msg-kvm");
        const SpoolGuard noSpoolYet(kvmSpool);
        QVERIFY2(noSpoolYet.isValid(), qPrintable(noSpoolYet.errorString()));
        PrivateBus bus;
        QVERIFY(bus.start(false));
        const QString apps = m_root.filePath(QStringLiteral("apps3"));
        QVERIFY(QDir().mkpath(apps));
        QVERIFY(QFile::link(QStringLiteral(EXAMPLE_BIN), apps + QStringLiteral("/dazadavod")));
        Child app(apps + QStringLiteral("/dazadavod"), {}, bus.environment());
        QVERIFY(!app.lines(1).isEmpty());

        // The bus goes at the launcher's first question after the scan, the idle
        // request's: the raise right after it finds no bus.
        BusRelay relay(bus.address(), {QStringLiteral("NameHasOwner@1")});
        QVERIFY(relay.isRelaying());
        const QString dir = programFolder(QStringLiteral("nobusatraise"), m_busybox.recordCommand("run.sh"));
        ChildOptions options = launcherOptions();
        options.environment = relay.environment(options.environment);
        Child launcher(dir + QStringLiteral("/launch"), {}, options);

        QVERIFY(m_busybox.waitForLines(2));
        QCOMPARE(m_busybox.logLines(), (QStringList{QStringLiteral("run.sh"), QStringLiteral("busybox killall davoduv")}));
        const QStringList calls = relay.log();
        const qsizetype cut = calls.indexOf(QRegularExpression(QStringLiteral("^\\S+ hung up at NameHasOwner$")));
        QVERIFY2(cut > 0 && calls.at(cut - 1).endsWith(QLatin1String(" NameHasOwner org.qcop.Channel.cEZX_2fApplication_2fkvm")),
                 qPrintable(calls.join(QLatin1Char('|'))));
        QVERIFY2(launcher.loopRoundTrip(), "no quit was asked for: it waits in its loop");
        QCOMPARE(launcher.process().state(), QProcess::Running);
        launcher.kill();
        const QByteArray err = launcher.process().readAllStandardError();
        QVERIFY2(err.contains("raise() to " + appChannel(app.pid()) + " was not sent: no hand-over"), err.constData());
        QCOMPARE(app.lines(), QStringList{app.lines().value(0)});
    }

    void spoolsTheIdleRequestWhileKvmIsAbsent()
    {
        const QString kvmSpool = QStringLiteral("/tmp/qcop-msg-kvm");
        const SpoolGuard noSpoolYet(kvmSpool);
        QVERIFY2(noSpoolYet.isValid(), qPrintable(noSpoolYet.errorString()));
        const QString apps = m_root.filePath(QStringLiteral("apps2"));
        QVERIFY(QDir().mkpath(apps));
        QVERIFY(QFile::link(QStringLiteral(EXAMPLE_BIN), apps + QStringLiteral("/dazadavod")));
        auto app = example(apps + QStringLiteral("/dazadavod"));

        const QString dir = programFolder(QStringLiteral("spooling"), QByteArray());
        QCOMPARE(run(dir + QStringLiteral("/launch"), {}, m_busybox.environment()).exitCode, 0);
        QCOMPARE(readFile(kvmSpool), spoolRecord("EZX/Application/kvm", "ReturnToIdle(int)", encode(qint32(-5000))));
        QCOMPARE(app->lines(2).value(1), QString::fromLatin1(appChannel(app->pid())) + " raise()");
    }

    void realKillCommandEndsDavoduv()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("busybox")).isEmpty())
            QFAIL("busybox is not installed; the project's set-up installs it");
        const QString link = m_root.filePath(QStringLiteral("davoduv"));
        QVERIFY(QFile::link(QStringLiteral(IDLE_BIN), link));
        Child davoduv(link);
        QVERIFY(davoduv.process().state() == QProcess::Running);
        const QString dir = programFolder(QStringLiteral("realkill"), QByteArray());
        Child launcher(dir + QStringLiteral("/launch"));
        QVERIFY(davoduv.finish());
        QCOMPARE(davoduv.process().exitStatus(), QProcess::CrashExit);
        QCopChannel::send(appChannel(launcher.pid()), "quickQuit()", QByteArray());
        QVERIFY(launcher.finish());
    }
};

EZX_TEST_MAIN(TestLauncher)
#include "tst_launcher.moc"
