// SPDX-License-Identifier: MIT
// ZApplication: the application object; it listens on EZX/Application/<pid>, and on a name with listenAs().
// Use: ZApplication app(argc, argv); app.listenAs("notes"); connect appMessage; return app.exec();
#ifndef ZAPPLICATION_H
#define ZAPPLICATION_H

#include "ezx_platform_export.h"

#include <QApplication>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QCopChannel;
class QEventLoop;
struct ZApplicationPrivate;

// The application object of the phone's framework.
//
// Every application listens on its own channel, "EZX/Application/<pid>", for its
// whole life, and may also listen on a named one (listenAs()): "quickQuit()" on
// either ends it and "raise()" brings its main widget up. Without a display it runs
// on Qt's offscreen platform, without putting that choice into the environment of
// the programs it starts.
class EZX_PLATFORM_EXPORT ZApplication : public QApplication
{
    Q_OBJECT
public:
    enum Type { Tty = 0, GuiClient = 1, GuiServer = 2 };

    ZApplication(int &argc, char **argv, Type type = GuiClient);
    // Stops listening on the named channels the way they were taken up: see listenAs().
    ~ZApplication() override;

    static ZApplication *instance();

    // The arguments as they were passed, before Qt took out its own options.
    int argc() const { return int(m_argv.size()) - 1; }
    char **argv() const { return const_cast<char **>(m_argv.data()); }

    Type type() const { return m_type; }
    QByteArray applicationChannel() const;

    // Listens on the named channel "EZX/Application/<name>" too. What ZMsg spooled for
    // it while nobody listened is handed out first, in order, through appMessage()
    // from the event loop once it runs (so a slot connected right after this call
    // gets it all), and so is what is spooled for it while it runs; a record is taken
    // off the spool file once its slots have returned. A name of digits alone is some
    // process's pid channel: nothing is replayed for it. False when the channel could
    // not be registered.
    bool listenAs(const QByteArray &name);

    // Runs the event loop. A quit() asked for before it started ends it at once, with 0.
    int exec();

    // Nested event loops: exit_loop() ends the innermost one that enter_loop() runs.
    void enter_loop();
    void exit_loop();
    int loopLevel() const { return int(m_loops.size()); }

    QWidget *mainWidget() const { return m_mainWidget; }
    void setMainWidget(QWidget *widget) { m_mainWidget = widget; }

public slots:
    // Asks the event loop to end with 0 and returns at once.
    void quit();

signals:
    // Each message that arrives on the application's channels.
    void appMessage(const QByteArray &channel, const QByteArray &message, const QByteArray &data);

private:
    static int &prepare(int &argc, char **argv);
    void listen(QCopChannel *channel);
    void onApplicationMessage(const QByteArray &channel, const QByteArray &message, const QByteArray &data);

    std::vector<char *> m_argv;
    Type m_type;
    QCopChannel *m_channel = nullptr;
    QList<QEventLoop *> m_loops;
    QPointer<QWidget> m_mainWidget;
    bool m_inExec = false;
    bool m_quitPending = false;
    // What the platform keeps for the named channels.
    std::unique_ptr<ZApplicationPrivate> d;
};

#endif
