// An application of the phone's framework that prints what reaches its channel.
// Started under a name holding "dazadavod", it is the one the launcher hands the front to.
#include "qcopargs.h"
#include "zapplication.h"
#include "zkbmainwidget.h"

#include <cstdio>

namespace {

void print(const QString &text)
{
    std::fputs(text.toLocal8Bit().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    ZApplication app(argc, argv);
    ZKbMainWidget window(ZHeader::TINY_TYPE, nullptr, "ZMainWidget", WType_TopLevel);
    window.setWindowTitle(QStringLiteral("ezx-example"));
    app.setMainWidget(&window);

    const QByteArray channel = app.applicationChannel();
    QObject::connect(&app, &ZApplication::appMessage, &app,
                     [channel](const QByteArray &message, const QByteArray &data) {
                         QCopArgs::print(stdout, channel, message, data);
                     });
    print(QStringLiteral("listening on ") + QString::fromLatin1(channel));
    return app.exec();
}
