#include "BaseDlg.h"

#include "zapplication.h"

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
    inLoop = true;
    ZApplication::instance()->enter_loop();
    inLoop = false;
    return result;
}

void MyBaseDlg::done(int code)
{
    ZApplication *application = ZApplication::instance();
    hide();
    if (inLoop) {
        inLoop = false;
        application->exit_loop();
    }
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
