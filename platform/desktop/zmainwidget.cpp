// SPDX-License-Identifier: MIT
#include "zmainwidget.h"

namespace {

Qt::WindowFlags toWindowFlags(WFlags f)
{
    return (f & WType_TopLevel) ? Qt::Window : Qt::Widget;
}

} // namespace

struct ZMainWidgetPrivate
{
    const ZHeader::HEADER_TYPE headerType;
};

ZMainWidget::ZMainWidget(ZHeader::HEADER_TYPE type, QWidget *parent, const char *name, WFlags f)
    : QWidget(parent, toWindowFlags(f)), d(new ZMainWidgetPrivate{type})
{
    if (name)
        setObjectName(QString::fromLatin1(name));
    if (f & WType_Modal)
        setWindowModality(Qt::ApplicationModal);
}

ZMainWidget::~ZMainWidget() = default;

ZHeader::HEADER_TYPE ZMainWidget::headerType() const
{
    return d->headerType;
}

void ZMainWidget::show()
{
    QWidget::show();
}

void ZMainWidget::hide()
{
    QWidget::hide();
}
