// SPDX-License-Identifier: MIT
// count-listener CHANNEL [ASKED]: an application of ours that listens on CHANNEL and
// prints one short line per message, "MESSAGE SIZE", so that a flood of large
// messages can be followed without its data; "quickQuit()" ends it. Says "listening"
// when ready. "blockThenAsk()" holds its handler until a line comes on standard input
// (or half a minute has passed), then asks whether ASKED is registered and prints
// "registered 0|1": a bus call from a handler that had blocked while messages came.
// "blockThenListen()" does the same, but listens on ASKED (a registration) instead of
// asking, and prints "listening on ASKED" once the bus has it. "blockThenStop()"
// stops listening on CHANNEL instead, which hands out what the bus had routed to it
// first, and prints "stopped".
#include "qcopchannel.h"

#include <QCoreApplication>
#include <cstdio>
#include <poll.h>
#include <unistd.h>

namespace {

void waitForALine()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (::poll(&input, 1, 30000) > 0) {
        char line[64];
        [[maybe_unused]] const ssize_t got = ::read(STDIN_FILENO, line, sizeof line);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2 && argc != 3)
        return 2;
    QCoreApplication app(argc, argv);
    const QByteArray asked = argc == 3 ? QByteArray(argv[2]) : QByteArray();
    QCopChannel channel{QByteArray(argv[1])};
    QObject::connect(&channel, &QCopChannel::received, &app, [&asked, &channel](const QByteArray &message, const QByteArray &data) {
        std::printf("%s %lld\n", message.constData(), qlonglong(data.size()));
        std::fflush(stdout);
        if (message == "quickQuit()")
            QCoreApplication::quit();
        if (message == "blockThenAsk()") {
            waitForALine();
            std::printf("registered %d\n", int(QCopChannel::isRegistered(asked)));
            std::fflush(stdout);
        }
        if (message == "blockThenStop()") {
            waitForALine();
            channel.stopListening();
            std::puts("stopped");
            std::fflush(stdout);
        }
        if (message == "blockThenListen()") {
            waitForALine();
            new QCopChannel(asked, QCoreApplication::instance());
            std::printf("listening on %s\n", asked.constData());
            std::fflush(stdout);
        }
    });
    std::puts("listening");
    std::fflush(stdout);
    return app.exec();
}
