// SPDX-License-Identifier: MIT
// MyBaseDlg, a main widget that runs as a modal dialog, under the name looked for;
// the class itself lives in BaseDlg.h. Use: MyBaseDlg dlg; int code = dlg.exec();
#ifndef MYBASEDLG_H
#define MYBASEDLG_H

#include "BaseDlg.h"

#endif
