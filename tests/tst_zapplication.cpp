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
        QElapsedTimer clock;
        clock.start();
        QTimer safety;
        safety.setSingleShot(true);
        connect(&safety, &QTimer::timeout, app, [] { QCoreApplication::exit(99); });
        safety.start(5000);
        QCOMPARE(app->exec(), 0);
        QVERIFY(clock.elapsed() < 4000);
        // Only once: the next exec() runs until told again.
        QTimer::singleShot(50, app, [app] { app->quit(); });
        QCOMPARE(app->exec(), 0);
    }

    void quickQuitFromAnotherProcessEndsTheLoop()
    {
        ZApplication *app = ZApplication::instance();
        const QString channel = QString::fromLatin1(app->applicationChannel());
        QTimer::singleShot(0, app, [channel] {
            QProcess::startDetached(QStringLiteral(QCOP_BIN), {QStringLiteral("send"), channel, QStringLiteral("quickQuit()")});
        });
        QTimer safety;
        connect(&safety, &QTimer::timeout, app, [] { QCoreApplication::exit(99); });
        safety.start(10000);
        QCOMPARE(app->exec(), 0);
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
