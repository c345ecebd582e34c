// SPDX-License-Identifier: MIT
#include "appchannel.h"
#include "qcopchannel.h"
#include "testsupport.h"
#include "zkbmainwidget.h"

#include <QTimer>

#include <limits>

using namespace TestSupport;

namespace {

// Records which of its virtual functions the framework reached.
class Window : public ZKbMainWidget
{
public:
    Window() : ZKbMainWidget(ZHeader::TINY_TYPE, nullptr, "ZMainWidget", WType_TopLevel) {}
    void show() override
    {
        ++shows;
        ZKbMainWidget::show();
    }
    int shows = 0;
};

} // namespace

class TestZApplication : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void registersItsApplicationChannel()
    {
        // Spelt out: the name other processes send to, not what the code computes.
        QCOMPARE(ZApplication::instance()->applicationChannel(),
                 "EZX/Application/" + QByteArray::number(QCoreApplication::applicationPid()));
        QVERIFY(QCopChannel::isRegistered(ZApplication::instance()->applicationChannel()));
    }

    void channelNames_data()
    {
        QTest::addColumn<QByteArray>("channel");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("pid");
        QTest::newRow("pid") << QByteArray("EZX/Application/812") << QByteArray("812") << true;
        QTest::newRow("named") << QByteArray("EZX/Application/kvm") << QByteArray("kvm") << false;
        QTest::newRow("digits then more") << QByteArray("EZX/Application/12a") << QByteArray("12a") << false;
        QTest::newRow("negative") << QByteArray("EZX/Application/-5") << QByteArray("-5") << false;
        QTest::newRow("prefix alone") << QByteArray("EZX/Application/") << QByteArray() << false;
        QTest::newRow("no final slash") << QByteArray("EZX/Application") << QByteArray() << false;
        QTest::newRow("another channel") << QByteArray("EZX/System") << QByteArray() << false;
        QTest::newRow("prefix further in") << QByteArray("x/EZX/Application/1") << QByteArray() << false;
    }

    void channelNames()
    {
        QFETCH(QByteArray, channel);
        QFETCH(QByteArray, name);
        QFETCH(bool, pid);
        QCOMPARE(AppChannel::nameOf(channel), name);
        QCOMPARE(AppChannel::isPidChannel(channel), pid);
        if (!name.isEmpty())
            QCOMPARE(AppChannel::ofName(name), channel);
    }

    void pidChannelsWrittenOverOneBuffer()
    {
        QByteArray channel = "EZX/Application/123456789";
        for (const qint64 pid : {qint64(7), qint64(2147483647), qint64(0), qint64(-1), std::numeric_limits<qint64>::min()}) {
            AppChannel::setPid(&channel, pid);
            QCOMPARE(channel, "EZX/Application/" + QByteArray::number(pid));
            QCOMPARE(AppChannel::ofPid(pid), channel);
        }
    }

    void quitBeforeExecEndsTheNextExecAtOnce()
    {
        ZApplication *app = ZApplication::instance();
        app->quit();
        QVERIFY2(QuitProbe::requested(), "exec() ends with 0 before its loop gets to what was posted after the quit()");
        // Only once: the next exec() runs until told again.
        QVERIFY(!QuitProbe::requested());
        QMetaObject::invokeMethod(app, &ZApplication::quit, Qt::QueuedConnection);
        QVERIFY2(QuitProbe::requested(), "a quit() from inside the loop ends it with 0");
    }

    void quickQuitFromAnotherProcessEndsTheLoop()
    {
        ZApplication *app = ZApplication::instance();
        const QString channel = QString::fromLatin1(app->applicationChannel());
        QTimer::singleShot(0, app, [channel] {
            QProcess::startDetached(QStringLiteral(QCOP_BIN), {QStringLiteral("send"), channel, QStringLiteral("quickQuit()")});
        });
        QVERIFY(QuitProbe::within(10000));
    }

    void raiseShowsTheMainWidgetThroughItsOverride()
    {
        ZApplication *app = ZApplication::instance();
        Window window;
        QVERIFY(!window.isVisible());
        app->setMainWidget(&window);
        QCopChannel::send(app->applicationChannel(), "raise()", QByteArray());
        QVERIFY(QTest::qWaitFor([&] { return window.isVisible(); }, 5000));
        QCOMPARE(window.shows, 1);
        app->setMainWidget(nullptr);
    }

    void exitLoopEndsOnlyTheInnermostLoop()
    {
        ZApplication *app = ZApplication::instance();
        QStringList trace;
        QTimer::singleShot(0, app, [&] {
            QTimer::singleShot(0, app, [&] {
                trace << QStringLiteral("inner %1").arg(app->loopLevel());
                app->exit_loop();
            });
            app->enter_loop();
            trace << QStringLiteral("back in outer %1").arg(app->loopLevel());
            app->exit_loop();
        });
        app->enter_loop();
        QCOMPARE(trace, (QStringList{QStringLiteral("inner 2"), QStringLiteral("back in outer 1")}));
        QCOMPARE(app->loopLevel(), 0);
    }
};

EZX_TEST_MAIN(TestZApplication)
#include "tst_zapplication.moc"
