#include "qcopchannel.h"
#include "testsupport.h"
#include "zkbmainwidget.h"

#include <QTimer>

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
private slots:
    void registersItsApplicationChannel()
    {
        QCOMPARE(ZApplication::instance()->applicationChannel(), appChannel(QCoreApplication::applicationPid()));
        QVERIFY(QCopChannel::isRegistered(ZApplication::instance()->applicationChannel()));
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
