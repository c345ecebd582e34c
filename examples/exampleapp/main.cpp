// SPDX-License-Identifier: MIT
// An application of the phone's framework that prints what reaches its channels, one
// line a message, in the form qcop listen prints (quoted where the bytes need it).
// Started under a name holding "dazadavod", it is the one the launcher hands the
// front to; with --name NAME it also listens on its named channel
// EZX/Application/NAME, and first prints what was spooled for it meanwhile.
#include "appchannel.h"
#include "qcopargs.h"
#include "qcopquote.h"
#include "zapplication.h"
#include "zkbmainwidget.h"

#include <QFile>

#include <cstdio>

namespace {

void say(const QByteArray &text)
{
    std::printf("%s\n", text.constData());
    std::fflush(stdout);
}

// The value after --name; any other argument is left alone.
QByteArray nameArgument(const QStringList &args)
{
    const qsizetype at = args.indexOf(QStringLiteral("--name"));
    return at > 0 && at + 1 < args.size() ? QFile::encodeName(args.at(at + 1)) : QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    ZApplication app(argc, argv);
    ZKbMainWidget window(ZHeader::TINY_TYPE, nullptr, "ZMainWidget", WType_TopLevel);
    window.setWindowTitle(QStringLiteral("ezx-example"));
    app.setMainWidget(&window);

    QObject::connect(&app, &ZApplication::appMessage, &app,
                     [](const QByteArray &channel, const QByteArray &message, const QByteArray &data) {
                         QCopArgs::print(stdout, channel, message, data);
                     });
    say("listening on " + QCopQuote::token(app.applicationChannel()));
    const QByteArray name = nameArgument(app.arguments());
    if (!name.isEmpty()) {
        const QByteArray channel = QCopQuote::token(AppChannel::ofName(name));
        if (!app.listenAs(name))
            std::fprintf(stderr, "ezx-example: cannot register %s\n", channel.constData());
        say("listening on " + channel);
    }
    return app.exec();
}
