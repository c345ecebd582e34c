// SPDX-License-Identifier: MIT
// bus-health: prints what the transport makes of the session bus, "FAULT REASON",
// FAULT one of none, no-bus, no-answer, refused, gone.
#include "qcopbus.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QCopBus::BusHealth health = QCopBus::health();
    const char *fault = "none";
    switch (health.fault) {
    case QCopBus::BusFault::None: break;
    case QCopBus::BusFault::NoBus: fault = "no-bus"; break;
    case QCopBus::BusFault::NoAnswer: fault = "no-answer"; break;
    case QCopBus::BusFault::Refused: fault = "refused"; break;
    case QCopBus::BusFault::Gone: fault = "gone"; break;
    }
    std::printf("%s %s\n", fault, health.reason.constData());
    return 0;
}
