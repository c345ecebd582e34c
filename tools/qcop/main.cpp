// qcop: send, watch and inspect QCop messages from a shell.
#include "ZMsg.h"
#include "qcopargs.h"
#include "qcopchannel.h"
#include "spoolreader.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>

namespace {

// Exit statuses, as the README lists them.
const int kOk = 0;
const int kNo = 1; // not registered; unreadable or malformed spool file
const int kUsage = 2;

int fail(int status, const QString &text)
{
    std::fprintf(stderr, "qcop: %s\n", text.toLocal8Bit().constData());
    return status;
}

int send(const QCopArgs::Command &command)
{
    if (command.queued) {
        ZMsg message(command.channel, command.message, false);
        message.writeRawData(command.data.constData(), int(command.data.size()));
        message.send();
    } else {
        QCopChannel::send(command.channel, command.message, command.data);
    }
    return kOk;
}

int listen(const QCopArgs::Command &command, QCoreApplication &app)
{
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

int spool(const QCopArgs::Command &command)
{
    QFile file(QFile::decodeName(command.file));
    if (!file.open(QIODevice::ReadOnly))
        return fail(kNo, QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
    const SpoolContents contents = readSpool(file.readAll());
    for (const SpoolRecord &record : contents.records)
        QCopArgs::print(stdout, record.channel, record.message, record.data);
    if (!contents.error.isEmpty())
        return fail(kNo, QStringLiteral("%1: %2").arg(file.fileName(), contents.error));
    return kOk;
}

} // namespace

int main(int argc, char **argv)
{
    QList<QByteArray> args;
    for (int i = 1; i < argc; ++i)
        args.append(QByteArray(argv[i]));
    QCoreApplication app(argc, argv);
    QString error;
    const std::optional<QCopArgs::Command> command = QCopArgs::parse(args, &error);
    if (!command) {
        std::fputs(QCopArgs::usage, stderr);
        return fail(kUsage, error);
    }
    switch (command->verb) {
    case QCopArgs::Command::Send:
        return send(*command);
    case QCopArgs::Command::Listen:
        return listen(*command, app);
    case QCopArgs::Command::Registered:
        return QCopChannel::isRegistered(command->channel) ? kOk : kNo;
    case QCopArgs::Command::Spool:
        return spool(*command);
    }
    return kUsage;
}
