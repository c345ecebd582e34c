// SPDX-License-Identifier: MIT
// spool-nester NAME [NAME...]: an application listening as each NAME that prints each
// message it receives, "MESSAGE" alone, and runs a nested event loop on "nested()"
// until "leave()" arrives, as a modal dialog opened by a message would. On "listen()"
// it listens as the first NAME with "-late" added too, and prints "listening late";
// on "quitAndHold()" it asks to quit, then waits, its loop held, for a line on its
// standard input.
// Prints "listening" once it listens, and only then connects its slot, as an
// application may: what was spooled must reach it all the same.
#include "zapplication.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    ZApplication app(argc, argv);
    const QByteArray first(argv[1]);
    for (int i = 1; i < argc; ++i)
        app.listenAs(QByteArray(argv[i]));
    std::puts("listening");
    std::fflush(stdout);
    QObject::connect(&app, &ZApplication::appMessage, &app,
                     [&app, first](const QByteArray &, const QByteArray &message, const QByteArray &) {
                         std::printf("%s\n", message.constData());
                         std::fflush(stdout);
                         if (message == "nested()") {
                             app.enter_loop();
                         } else if (message == "leave()") {
                             app.exit_loop();
                         } else if (message == "quitAndHold()") {
                             app.quit();
                             char line[8];
                             (void)std::fgets(line, sizeof line, stdin);
                         } else if (message == "listen()") {
                             app.listenAs(first + "-late");
                             std::puts("listening late");
                             std::fflush(stdout);
                         }
                     });
    return app.exec();
}
