// SPDX-License-Identifier: MIT
// ZMainWidget, with ZHeader and WFlags: the framework's top-level window, hidden until shown.
// Use: ZMainWidget w(ZHeader::TINY_TYPE, nullptr, "ZMainWidget", WType_TopLevel); w.show();
#ifndef ZMAINWIDGET_H
#define ZMAINWIDGET_H

#include "ezx_platform_export.h"

#include <QWidget>

// Widget creation flags as the phone's toolkit spells them.
typedef uint WFlags;
enum : WFlags {
    WType_TopLevel = 0x00000001,
    WType_Modal = 0x00000002,
};

class ZHeader
{
public:
    // The kind of title bar a main widget carries; opaque to the desktop stand-in.
    enum HEADER_TYPE { NONE = 0, FULL_TYPE = 1, MAINDISPLAY_HEADER = 2, TINY_TYPE = 3 };
};

// Top-level application window of the phone's framework, hidden until shown.
class EZX_PLATFORM_EXPORT ZMainWidget : public QWidget
{
    Q_OBJECT
public:
    ZMainWidget(ZHeader::HEADER_TYPE type, QWidget *parent, const char *name, WFlags f);
    ~ZMainWidget() override;

    ZHeader::HEADER_TYPE headerType() const { return m_headerType; }

public slots:
    // Virtual, unlike QWidget's, so that the framework reaches a subclass's override.
    virtual void show();
    virtual void hide();

private:
    ZHeader::HEADER_TYPE m_headerType;
};

#endif
