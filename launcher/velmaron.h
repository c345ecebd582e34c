// SPDX-License-Identifier: MIT
#ifndef VELMARON_H
#define VELMARON_H

#include "zkbmainwidget.h"

#include <QString>

// The launcher's one main object. Its constructor does the whole start-up: it hands
// a running "dazadavod" application the front, runs run.sh from the program's own
// folder and waits for it, and kills the "davoduv" processes. The window itself is
// never shown on that path.
class Velmaron : public ZKbMainWidget
{
    Q_OBJECT
public:
    Velmaron(QWidget *parent, const char *name, WFlags f);
    ~Velmaron() override;

    bool eventFilter(QObject *watched, QEvent *event) override;

    // Progress texts end here: as info of the category "ezx.launcher", which shows
    // only when asked for (QT_LOGGING_RULES="ezx.launcher=true").
    void toLog(QString text, bool, bool);

    QString getProgramDir();

    void buildProcList();

    // False when the message did not reach the bus (a warning says why).
    bool sendMes(int pid, QString message);
    void pidQuit(int pid);
    bool pidKill(int pid);
    QString readFileLine(const QString &path);
    bool processIsRuning(int pid);
    void goToIdle();
    // Idles the others, raises pid and asks the launcher to quit: true once that
    // hand-over is made; false, after a warning, when the raise could not be sent,
    // and the launcher goes on as if pid had not matched.
    bool pidToTop(int pid);
    bool procFilter(QString cmdline);
    QString extractExecName(QString cmdline);

    // Kept for the window's menus and lists, which this launcher does not build.
    void CreateWindow(QWidget *parent);
    void createProcMenu();
    void createAppMenu();
    void buildAppList();
    void addedProc(int pid);
    void procFilterSh(QString cmdline);
    QString getJavaFolderInSD();
    QString kvmToName();
    void nativIcon();

public Q_SLOTS:
    void about();
    void lbProcSel(int index);
    void lbAppSel(int index);
    void slotRaise();
    void slotReturnToIdle(int reason);
    void menu_procShow();
    void menu_procQuit();
    void menu_procKill();
    void menu_procInfo();
    void menu_appSetting();
    void menu_appDel();
    void menu_appAdd();
    void slotPageChanged(QWidget *page);

public:
    // Application that goToIdle() brings back after sending everything to idle.
    int raisePid = 0;
    // The program's folder, ending in "/" once known.
    QString programDir;
    // Switches read by goToIdle() and procFilter(); nothing in the launcher sets them.
    bool raiseAfterIdle = false;
    bool notifySystemIdle = false;
    bool filterSystemProcs = false;
};

#endif
