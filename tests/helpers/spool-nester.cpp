// SPDX-License-Identifier: MIT
// spool-nester NAME: an application listening as NAME that prints each message it
// receives, "MESSAGE" alone, and runs a nested event loop on "nested()" until
// "leave()" arrives, as a modal dialog opened by a message would. Prints "listening"
// once it listens.
#include "zapplication.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    ZApplication app(argc, argv);
    QObject::connect(&app, &ZApplication::appMessage, &app,
                     [&app](const QByteArray &, const QByteArray &message, const QByteArray &) {
                         std::printf("%s\n", message.constData());
                         std::fflush(stdout);
                         if (message == "nested()")
                             app.enter_loop();
                         else if (message == "leave()")
                             app.exit_loop();
                     });
    app.listenAs(QByteArray(argv[1]));
    std::puts("listening");
    std::fflush(stdout);
    return app.exec();
}
