// SPDX-License-Identifier: MIT
#include "BaseDlg.h"

#include "zapplication.h"

#include <QCloseEvent>

MyBaseDlg::MyBaseDlg()
    : ZKbMainWidget(ZHeader::TINY_TYPE, nullptr, "ZMainWidget", WType_TopLevel | WType_Modal)
{
    inLoop = false;
}

MyBaseDlg::~MyBaseDlg() = default;

int MyBaseDlg::exec()
{
    result = 0;
    show();
    // Given back, not cleared: a run of this object further out still waits in its loop.
    const bool outerRunWaits = inLoop;
    inLoop = true;
    ZApplication::instance()->enter_loop();
    inLoop = outerRunWaits;
    return result;
}

void MyBaseDlg::done(int code)
{
    ZApplication *application = ZApplication::instance();
    hide();
    if (inLoop)
        application->exit_loop();
    result = code;
    if (application->mainWidget() == this)
        application->quit();
}

void MyBaseDlg::accept()
{
    done(1);
}

void MyBaseDlg::reject()
{
    done(0);
}

void MyBaseDlg::closeEvent(QCloseEvent *event)
{
    if (isVisible())
        reject();
    // A done() that keeps the dialog shown keeps it open.
    if (isVisible())
        event->ignore();
    else
        event->accept();
}
