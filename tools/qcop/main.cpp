// SPDX-License-Identifier: MIT
// qcop: send, watch and inspect QCop messages from a shell.
#include "ZMsg.h"
#include "qcopargs.h"
#include "qcopbus.h"
#include "qcopchannel.h"
#include "qcopcommand.h"
#include "qcopmonitor.h"
#include "qcopquote.h"
#include "qcopspoolview.h"
#include "qcoptoolbus.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

using namespace QCopCommand;

int fail(int status, const QByteArray &text)
{
    std::fprintf(stderr, "qcop: %s\n", text.constData());
    return status;
}

// Whether the session bus takes a connection and answers, said the way qcop says it.
bool busIsThere(QByteArray *why)
{
    const QCopBus::BusHealth health = QCopBus::health();
    *why = QCopToolBus::describe(health);
    return health.fault == QCopBus::BusFault::None;
}

int send(const Command &command)
{
    if (!command.queued) {
        QByteArray why;
        if (!busIsThere(&why))
            return fail(Failed, why);
        if (!QCopChannel::send(command.channel, command.message, command.data))
            return fail(Dropped, QCopQuote::token(command.message) + " to " + QCopQuote::token(command.channel)
                                     + " dropped: the session bus did not take it");
        QCopChannel::flush();
        return Ok;
    }
    ZMsg message(command.channel, command.message, false);
    message.writeRawData(command.data.constData(), int(command.data.size()));
    message.send();
    if (message.outcome() == ZMsg::Dropped)
        return fail(Dropped, QCopQuote::token(command.message) + " to " + QCopQuote::token(command.channel)
                                 + " dropped: its spool file is held by another process, or cannot be written");
    return Ok;
}

int listen(const Command &command, QCoreApplication &app)
{
    QByteArray why;
    if (!busIsThere(&why))
        return fail(Failed, why);
    for (const QByteArray &name : command.channels) {
        auto *channel = new QCopChannel(name, &app);
        QObject::connect(channel, &QCopChannel::received, &app,
                         [name](const QByteArray &message, const QByteArray &data) {
                             QCopArgs::print(stdout, name, message, data);
                         });
    }
    // On standard error, so that the message lines stay alone on standard output.
    std::fputs("qcop: listening\n", stderr);
    std::fflush(stderr);
    return app.exec();
}

int registered(const Command &command)
{
    QByteArray why;
    if (!busIsThere(&why))
        return fail(Failed, why);
    return QCopChannel::isRegistered(command.channel) ? Ok : NotRegistered;
}

int spool(const Command &command)
{
    if (command.file.isEmpty())
        return QCopSpoolView::list();
    return command.take ? QCopSpoolView::take(command.file) : QCopSpoolView::show(command.file);
}

} // namespace

int main(int argc, char **argv)
{
    QList<QByteArray> args;
    for (int i = 1; i < argc; ++i)
        args.append(QByteArray(argv[i]));
    QCoreApplication app(argc, argv);
    QString error;
    const std::optional<Command> command = parse(args, &error);
    if (!command) {
        std::fprintf(stderr, "qcop: %s\nTry 'qcop --help' for more information.\n", error.toLocal8Bit().constData());
        return Usage;
    }
    switch (command->verb) {
    case Command::Help:
        std::fputs(usage().constData(), stdout);
        return Ok;
    case Command::Version:
        std::printf("qcop %s\n", EZX_VERSION);
        return Ok;
    case Command::Send:
        return send(*command);
    case Command::Listen:
        return listen(*command, app);
    case Command::Registered:
        return registered(*command);
    case Command::Monitor:
        return QCopMonitor::monitor(command->channels, command->json);
    case Command::Channels:
        return QCopMonitor::channels(command->json);
    case Command::Spool:
        return spool(*command);
    }
    return Usage;
}
