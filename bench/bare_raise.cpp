// SPDX-License-Identifier: MIT
// Baseline for the time to raise: a bare Qt program that starts the toolkit,
// connects to the bus with the same D-Bus library and sends the same raise().
// bare-raise PID
#include "appchannel.h"
#include "qcopwire.h"

#include <QApplication>
#include <systemd/sd-bus.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    sd_bus *bus = nullptr;
    if (sd_bus_open_user(&bus) < 0)
        return 1;
    const QByteArray channel = AppChannel::ofName(argv[1]);
    int r = sd_bus_emit_signal(bus, QCopWire::path, QCopWire::interface, QCopWire::member, QCopWire::signature,
                               channel.constData(), "raise()", 0u);
    if (r >= 0)
        r = sd_bus_flush(bus);
    sd_bus_flush_close_unref(bus);
    return r < 0 ? 1 : 0;
}
