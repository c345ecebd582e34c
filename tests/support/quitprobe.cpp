// SPDX-License-Identifier: MIT
#include "quitprobe.h"

#include <QTimer>
#include <QWidget>

#include "zapplication.h"

namespace TestSupport {

namespace {
// Any code but the 0 that a quit() gives.
const int kProbeEnded = 0x51;
} // namespace

bool QuitProbe::requested()
{
    // Its events go with it, should exec() return without running the loop.
    QObject probe;
    bool ended = false;
    // A quit() handled in the same pass of the loop as the first event ends the loop
    // once that pass is done; what the first event posts comes up only in the next.
    QMetaObject::invokeMethod(
        &probe, [&probe, &ended] {
            QMetaObject::invokeMethod(
                &probe, [&ended] {
                    ended = true;
                    QCoreApplication::exit(kProbeEnded);
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
    const int code = ZApplication::instance()->exec();
    return !ended && code == 0;
}

bool QuitProbe::within(int timeoutMs)
{
    QTimer deadline;
    deadline.setSingleShot(true);
    bool expired = false;
    QObject::connect(&deadline, &QTimer::timeout, [&expired] {
        expired = true;
        QCoreApplication::exit(kProbeEnded);
    });
    deadline.start(timeoutMs);
    const int code = ZApplication::instance()->exec();
    return !expired && code == 0;
}

} // namespace TestSupport
