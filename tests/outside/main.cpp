// SPDX-License-Identifier: MIT
// Queues one message for an application that is not running, the way a phone
// application would: ezx-outside NAME spools to EZX/Application/NAME.
#include <ZMsg.h>
#include <appchannel.h>
#include <zapplication.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: ezx-outside NAME\n", stderr);
        return 2;
    }
    const QByteArray channel = AppChannel::ofName(argv[1]);
    ZApplication app(argc, argv);
    ZMsg msg(channel, "outside(int,QString)");
    msg << qint32(42) << QStringLiteral("hi");
    msg.send();
    return 0;
}
