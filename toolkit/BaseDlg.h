// SPDX-License-Identifier: MIT
// MyBaseDlg (also as <MyBaseDlg.h>): a main widget that runs as a modal dialog.
// Use: derive, connect buttons to accept()/reject(); int code = dlg.exec(); // 1 accepted, 0 rejected
#ifndef BASEDLG_H
#define BASEDLG_H

#include "ezx_toolkit_export.h"
#include "zkbmainwidget.h"

// A main widget that runs as a modal dialog: exec() shows it and returns the code
// that done(), accept() (1) or reject() (0) finished it with.
class EZX_TOOLKIT_EXPORT MyBaseDlg : public ZKbMainWidget
{
    Q_OBJECT
public:
    // A hidden, application-modal window of its own.
    MyBaseDlg();
    ~MyBaseDlg() override;

    // Shows the dialog and runs a nested event loop until done() ends it; the code
    // done() was given, 0 for a dialog closed from its window. It may run again on
    // the same object, and starts at 0 each time.
    int exec();

protected Q_SLOTS:
    // Hides the dialog and ends the exec() of this object that runs, if one does,
    // which then returns code; a dialog that is the application's main widget also
    // quits the application.
    virtual void done(int code);
    // done(1).
    virtual void accept();
    // done(0).
    virtual void reject();

protected:
    // A close from the window (its close button, the window system, close()) is a
    // reject(): exec() must not wait on for a window nobody can see.
    void closeEvent(QCloseEvent *event) override;

private:
    // True exactly while an exec() of this object waits in its loop, even when a loop
    // nested in it is the innermost one; false before and after, so that done() on a
    // dialog that is not running ends nobody's loop.
    bool inLoop = false;
    int result = 0;
};

#endif
