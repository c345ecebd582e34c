// SPDX-License-Identifier: MIT
#include "BaseDlg.h"
#include "testsupport.h"

#include <QCloseEvent>
#include <QMetaMethod>
#include <QWindow>
#include <QTimer>

using namespace TestSupport;

namespace {

// Records the codes its done() receives, and how show()/hide() were reached.
class Dialog : public MyBaseDlg
{
    Q_OBJECT
public:
    QList<int> codes;
    QStringList calls;

    void show() override
    {
        calls << QStringLiteral("show");
        MyBaseDlg::show();
    }
    void hide() override
    {
        calls << QStringLiteral("hide");
        MyBaseDlg::hide();
    }
    using MyBaseDlg::accept;
    void finish(int code) { done(code); }
    using MyBaseDlg::reject;

Q_SIGNALS:
    void finishedByButton();

protected:
    void done(int code) override
    {
        codes << code;
        MyBaseDlg::done(code);
    }
};

// Finishes only on accept().
class Stubborn : public MyBaseDlg
{
    Q_OBJECT
public:
    int refused = 0;

protected:
    void done(int code) override
    {
        if (code == 1)
            MyBaseDlg::done(code);
        else
            ++refused;
    }
};

// Runs f once the dialog's modal loop is under way.
template<typename F>
void fromInsideTheLoop(F f)
{
    QTimer::singleShot(0, ZApplication::instance(), f);
}

// How a row of execReturnsTheCode ends the running dialog.
using EndDialog = void (*)(Dialog &dialog);
// How a row of closedWindowRejects closes its window; whether the close was taken.
using CloseWindow = bool (*)(Dialog &dialog, QWindow *window);

} // namespace

Q_DECLARE_METATYPE(EndDialog)
Q_DECLARE_METATYPE(CloseWindow)

class TestBaseDlg : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void metaObject()
    {
        Dialog dialog;
        const QMetaObject *meta = &MyBaseDlg::staticMetaObject;
        QCOMPARE(meta->className(), "MyBaseDlg");
        QCOMPARE(meta->superClass()->className(), "ZKbMainWidget");
        QStringList names;
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            QCOMPARE(meta->method(i).access(), QMetaMethod::Protected);
            QCOMPARE(meta->method(i).methodType(), QMetaMethod::Slot);
            names << QString::fromLatin1(meta->method(i).methodSignature());
        }
        QCOMPARE(names, (QStringList{"done(int)", "accept()", "reject()"}));
        QVERIFY(dialog.isWindow());
        QCOMPARE(dialog.windowModality(), Qt::ApplicationModal);
        QCOMPARE(dialog.objectName(), QStringLiteral("ZMainWidget"));
        QVERIFY(!dialog.isVisible());
    }

    void execReturnsTheCode_data()
    {
        QTest::addColumn<EndDialog>("end");
        QTest::addColumn<int>("expected");
        QTest::newRow("accept") << EndDialog([](Dialog &dialog) { dialog.accept(); }) << 1;
        QTest::newRow("reject") << EndDialog([](Dialog &dialog) { dialog.reject(); }) << 0;
        QTest::newRow("done 42") << EndDialog([](Dialog &dialog) { dialog.finish(42); }) << 42;
        QTest::newRow("done -1") << EndDialog([](Dialog &dialog) { dialog.finish(-1); }) << -1;
        QTest::newRow("accept by name") << EndDialog([](Dialog &dialog) { QMetaObject::invokeMethod(&dialog, "accept"); })
                                        << 1;
        QTest::newRow("reject by name") << EndDialog([](Dialog &dialog) { QMetaObject::invokeMethod(&dialog, "reject"); })
                                        << 0;
        QTest::newRow("accept by signal") << EndDialog([](Dialog &dialog) { Q_EMIT dialog.finishedByButton(); }) << 1;
    }
    void execReturnsTheCode()
    {
        QFETCH(EndDialog, end);
        QFETCH(int, expected);
        Dialog dialog;
        QObject::connect(&dialog, SIGNAL(finishedByButton()), &dialog, SLOT(accept()));
        bool shownInLoop = false;
        fromInsideTheLoop([&] {
            shownInLoop = dialog.isVisible();
            end(dialog);
        });
        QCOMPARE(dialog.exec(), expected);
        QVERIFY(shownInLoop);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.codes, QList<int>{expected});
        QCOMPARE(dialog.calls, (QStringList{"show", "hide"}));
    }

    // However the window is closed, the dialog ends as reject() ends it.
    void closedWindowRejects_data()
    {
        QTest::addColumn<CloseWindow>("close");
        QTest::newRow("window system close") << CloseWindow([](Dialog &, QWindow *window) { return window->close(); });
        QTest::newRow("close event to the window") << CloseWindow([](Dialog &, QWindow *window) {
            QCloseEvent event;
            QCoreApplication::sendEvent(window, &event);
            return event.isAccepted();
        });
        QTest::newRow("QWidget::close") << CloseWindow([](Dialog &dialog, QWindow *) { return dialog.close(); });
    }
    void closedWindowRejects()
    {
        QFETCH(CloseWindow, close);
        Dialog dialog;
        bool closed = false;
        fromInsideTheLoop([&] {
            QWindow *window = dialog.windowHandle();
            if (!window) {
                qWarning("the shown dialog has no window");
                dialog.finish(-100);
            } else {
                closed = close(dialog, window);
            }
            // A close that did not end the loop must not hang the test.
            if (dialog.codes.isEmpty())
                dialog.finish(-1);
        });
        QCOMPARE(dialog.exec(), 0);
        QVERIFY(closed);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.codes, QList<int>{0});
    }

    // A done() that refuses to finish keeps the window open, as it keeps the loop.
    void closeRefusedByDoneKeepsTheWindow()
    {
        Stubborn dialog;
        dialog.show();
        QVERIFY(!dialog.close());
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.refused, 1);
    }

    void execCanRunAgainAndStartsAtZero()
    {
        Dialog dialog;
        fromInsideTheLoop([&] { dialog.finish(5); });
        QCOMPARE(dialog.exec(), 5);
        // The loop is ended from outside this time: the result starts at 0 again.
        fromInsideTheLoop([] { ZApplication::instance()->exit_loop(); });
        QCOMPARE(dialog.exec(), 0);
        QVERIFY2(dialog.isVisible(), "nobody finished it, so it stays shown");
    }

    void doneOutsideExecEndsNoLoop()
    {
        ZApplication *app = ZApplication::instance();
        Dialog dialog;
        dialog.show();
        QStringList trace;
        // An unrelated nested loop must survive done() on a dialog that is not running.
        fromInsideTheLoop([&] {
            dialog.finish(5);
            trace << QStringLiteral("after done, level %1").arg(app->loopLevel());
            app->exit_loop();
        });
        app->enter_loop();
        QCOMPARE(trace, QStringList{"after done, level 1"});
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.codes, QList<int>{5});
    }

    void doneAfterAnEarlierExecEndsNoForeignLoop()
    {
        ZApplication *app = ZApplication::instance();
        Dialog dialog;
        fromInsideTheLoop([&] { dialog.accept(); });
        QCOMPARE(dialog.exec(), 1);
        bool survived = false;
        fromInsideTheLoop([&] {
            dialog.finish(3);
            QTimer::singleShot(0, app, [&] {
                survived = true;
                app->exit_loop();
            });
        });
        app->enter_loop();
        QVERIFY(survived);
    }

    // The outer dialog's done() ends the innermost loop, whoever runs it; its next
    // done() still ends its own.
    void nestedExecKeepsTheOuterLoopItsOwn_data()
    {
        QTest::addColumn<bool>("sameDialog");
        QTest::addColumn<QString>("innerEnds");
        QTest::newRow("another dialog inside") << false << "inner 0";
        QTest::newRow("the same dialog again") << true << "inner 1";
    }
    void nestedExecKeepsTheOuterLoopItsOwn()
    {
        QFETCH(bool, sameDialog);
        QFETCH(QString, innerEnds);
        ZApplication *app = ZApplication::instance();
        Dialog outer;
        Dialog other;
        Dialog &inner = sameDialog ? outer : other;
        QStringList trace;
        // Ends a loop that done() failed to end, so that the test cannot hang.
        QTimer safety;
        safety.setSingleShot(true);
        connect(&safety, &QTimer::timeout, app, [&] {
            trace << QStringLiteral("timed out");
            app->exit_loop();
        });
        fromInsideTheLoop([&] {
            fromInsideTheLoop([&] { outer.finish(1); });
            trace << QStringLiteral("inner %1").arg(inner.exec());
            safety.start(5000);
            outer.finish(2);
        });
        trace << QStringLiteral("outer %1").arg(outer.exec());
        safety.stop();
        QCOMPARE(trace, (QStringList{innerEnds, "outer 2"}));
        QCOMPARE(app->loopLevel(), 0);
    }

    void mainWidgetQuitsTheApplication()
    {
        ZApplication *app = ZApplication::instance();
        Dialog dialog;
        app->setMainWidget(&dialog);
        fromInsideTheLoop([&] { dialog.accept(); });
        QCOMPARE(dialog.exec(), 1);
        app->setMainWidget(nullptr);
        QVERIFY2(QuitProbe::requested(), "accept() on the main widget asked the application to quit");

        Dialog other;
        fromInsideTheLoop([&] { other.reject(); });
        QCOMPARE(other.exec(), 0);
        QVERIFY2(!QuitProbe::requested(), "a dialog that is not the main widget never quits the application");
    }
};

EZX_TEST_MAIN(TestBaseDlg)
#include "tst_basedlg.moc"
