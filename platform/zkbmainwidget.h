// SPDX-License-Identifier: MIT
// ZKbMainWidget: the main window of a keypad-driven application, and the base of MyBaseDlg.
// Use: ZKbMainWidget w(ZHeader::TINY_TYPE, nullptr, "ZMainWidget", WType_TopLevel); w.show();
#ifndef ZKBMAINWIDGET_H
#define ZKBMAINWIDGET_H

#include "ezx_platform_export.h"
#include "zmainwidget.h"

// Main widget of an application driven by the phone's keypad.
class EZX_PLATFORM_EXPORT ZKbMainWidget : public ZMainWidget
{
    Q_OBJECT
public:
    // As ZMainWidget's: a hidden window with the title bar type and the name.
    ZKbMainWidget(ZHeader::HEADER_TYPE type, QWidget *parent, const char *name, WFlags f);
    ~ZKbMainWidget() override;
};

#endif
