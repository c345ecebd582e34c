// SPDX-License-Identifier: MIT
#include "zmainwidget.h"

namespace {

Qt::WindowFlags toWindowFlags(WFlags f)
{
    return (f & WType_TopLevel) ? Qt::Window : Qt::Widget;
}

} // namespace

ZMainWidget::ZMainWidget(ZHeader::HEADER_TYPE type, QWidget *parent, const char *name, WFlags f)
    : QWidget(parent, toWindowFlags(f)), m_headerType(type)
{
    if (name)
        setObjectName(QString::fromLatin1(name));
    if (f & WType_Modal)
        setWindowModality(Qt::ApplicationModal);
}

ZMainWidget::~ZMainWidget() = default;

void ZMainWidget::show()
{
    QWidget::show();
}

void ZMainWidget::hide()
{
    QWidget::hide();
}
