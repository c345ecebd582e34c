// count-listener CHANNEL: an application of ours that listens on CHANNEL and prints
// one short line per message, "MESSAGE SIZE", so that a flood of large messages can
// be followed without its data; "quickQuit()" ends it. Says "listening" when ready.
#include "qcopchannel.h"

#include <QCoreApplication>
#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    QCoreApplication app(argc, argv);
    QCopChannel channel{QByteArray(argv[1])};
    QObject::connect(&channel, &QCopChannel::received, &app, [](const QByteArray &message, const QByteArray &data) {
        std::printf("%s %lld\n", message.constData(), qlonglong(data.size()));
        std::fflush(stdout);
        if (message == "quickQuit()")
            QCoreApplication::quit();
    });
    std::puts("listening");
    std::fflush(stdout);
    return app.exec();
}
