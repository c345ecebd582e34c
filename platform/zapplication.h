// SPDX-License-Identifier: MIT
// ZApplication: the application object; it listens on EZX/Application/<pid>, and on a name with listenAs().
// Use: ZApplication app(argc, argv); app.listenAs("notes"); connect appMessage; return app.exec();
#ifndef ZAPPLICATION_H
#define ZAPPLICATION_H

#include "ezx_platform_export.h"

#include <QApplication>
#include <QWidget>

#include <memory>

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
    // The kinds of application of the phone's framework; kept, and changing nothing
    // on the desktop.
    enum Type {
        Tty = 0,       // without windows
        GuiClient = 1, // an ordinary application
        GuiServer = 2, // the window server
    };

    // Takes the arguments as QApplication does (argc and argv must outlive it), and
    // listens on EZX/Application/<pid> before it returns. Without a display it picks
    // Qt's offscreen platform. SIGTERM, SIGINT and SIGHUP, while they still have their
    // default action, end it as quickQuit() does.
    ZApplication(int &argc, char **argv, Type type = GuiClient);
    // Stops listening on the named channels the way they were taken up: see listenAs().
    ~ZApplication() override;

    // The application object, or null when there is none or it is not a ZApplication.
    static ZApplication *instance();

    // How many arguments were passed, before Qt took out its own options.
    int argc() const;
    // The arguments as they were passed, argv()[0] the program as it was started,
    // ending with a null pointer.
    char **argv() const;

    // The type it was made with.
    Type type() const;
    // The channel it listens on for its whole life: "EZX/Application/<pid>".
    QByteArray applicationChannel() const;

    // Listens on the named channel "EZX/Application/<name>" too. What ZMsg spooled for
    // it while nobody listened is handed out first, in order, through appMessage()
    // from the event loop once it runs (so a slot connected right after this call
    // gets it all), and so is what is spooled for it while it runs; a record is taken
    // off the spool file once its slots have returned. A name of digits alone is some
    // process's pid channel: nothing is replayed for it. False when the channel could
    // not be registered.
    //
    // Two processes may listen as one name: both get true and both receive what is
    // sent to it; the spooled records go to whichever takes the file first. To be the
    // only one, ask QCopRegistry::holderPid() for the channel.
    bool listenAs(const QByteArray &name);

    // Runs the event loop. A quit() asked for before it started ends it at once, with 0.
    int exec();

    // Runs a nested event loop until exit_loop() ends it.
    void enter_loop();
    // Ends the innermost loop that enter_loop() runs; nothing when none runs.
    void exit_loop();
    // How many enter_loop() loops run, one inside the other.
    int loopLevel() const;

    // The widget that "raise()" shows and raises; null when none was set, or it went.
    QWidget *mainWidget() const;
    // Sets the widget that "raise()" shows; it stays the caller's.
    void setMainWidget(QWidget *widget);

public Q_SLOTS:
    // Asks the event loop to end with 0 and returns at once.
    void quit();

Q_SIGNALS:
    // Each message that arrives on the application's channels, from the event loop
    // (or inside listenAs() for what was spooled), in order: the channel it came on,
    // its signature and its data block; "quickQuit()" and "raise()" too, once acted on.
    void appMessage(const QByteArray &channel, const QByteArray &message, const QByteArray &data);

private:
    // What the implementation keeps, defined by it alone: a platform holds its own
    // here without changing the class's layout.
    std::unique_ptr<ZApplicationPrivate> d;
};

#endif
