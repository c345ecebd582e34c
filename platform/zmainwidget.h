// SPDX-License-Identifier: MIT
// ZMainWidget, with ZHeader and WFlags: the framework's top-level window, hidden until shown.
// Use: ZMainWidget w(ZHeader::TINY_TYPE, nullptr, "ZMainWidget", WType_TopLevel); w.show();
#ifndef ZMAINWIDGET_H
#define ZMAINWIDGET_H

#include "ezx_platform_export.h"

#include <QWidget>

#include <memory>

struct ZMainWidgetPrivate;

// Widget creation flags as the phone's toolkit spells them.
typedef uint WFlags;
// The values of WFlags.
enum : WFlags {
    WType_TopLevel = 0x00000001, // a window of its own
    WType_Modal = 0x00000002,    // a window that blocks the others of the application
};

// The title bar of a main widget, as the phone's framework names its kinds.
class ZHeader
{
public:
    // The kind of title bar a main widget carries; opaque to the desktop stand-in.
    enum HEADER_TYPE {
        NONE = 0,               // no title bar
        FULL_TYPE = 1,          // the full one
        MAINDISPLAY_HEADER = 2, // the main display's
        TINY_TYPE = 3,          // the small one, as the launcher has
    };
};

// Top-level application window of the phone's framework, hidden until shown.
class EZX_PLATFORM_EXPORT ZMainWidget : public QWidget
{
    Q_OBJECT
public:
    // A hidden widget with the title bar type; name becomes its objectName().
    // WType_TopLevel makes it a window of its own, WType_Modal an application-modal one.
    ZMainWidget(ZHeader::HEADER_TYPE type, QWidget *parent, const char *name, WFlags f);
    ~ZMainWidget() override;

    // The title bar type it was made with.
    ZHeader::HEADER_TYPE headerType() const;

public Q_SLOTS:
    // Shows the window. Virtual, unlike QWidget's, so that the framework (a
    // "raise()" message) reaches a subclass's override.
    virtual void show();
    // Hides the window; virtual for the same reason.
    virtual void hide();

private:
    // What the implementation keeps, defined by it alone: a platform holds its own
    // here without changing the class's layout.
    std::unique_ptr<ZMainWidgetPrivate> d;
};

#endif
