// SPDX-License-Identifier: MIT
#include "zkbmainwidget.h"

ZKbMainWidget::ZKbMainWidget(ZHeader::HEADER_TYPE type, QWidget *parent, const char *name, WFlags f)
    : ZMainWidget(type, parent, name, f)
{
}

ZKbMainWidget::~ZKbMainWidget() = default;
