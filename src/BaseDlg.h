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
    MyBaseDlg();
    ~MyBaseDlg() override;

    int exec();

protected slots:
    virtual void done(int code);
    virtual void accept();
    virtual void reject();

private:
    // True exactly while an exec() of this object waits in its loop, even when a loop
    // nested in it is the innermost one; false before and after, so that done() on a
    // dialog that is not running ends nobody's loop.
    bool inLoop = false;
    int result = 0;
};

#endif
