// qcop: send, watch and inspect QCop messages from a shell.
#include "ZMsg.h"
#include "qcopargs.h"
#include "qcopchannel.h"
#include "qcopspoolfile.h"
#include "qcopspoolrecord.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Exit statuses, as the README lists them.
const int kOk = 0;
const int kNo = 1; // not registered; a spool file that cannot be read, or is torn or malformed
const int kUsage = 2;
const int kDropped = 3; // a queued message was neither sent nor spooled

// How long spool --take waits for senders to let the file go.
const int kTakeTimeoutMs = 5000;

int fail(int status, const QString &text)
{
    std::fprintf(stderr, "qcop: %s\n", text.toLocal8Bit().constData());
    return status;
}

int send(const QCopArgs::Command &command)
{
    if (!command.queued) {
        QCopChannel::send(command.channel, command.message, command.data);
        return kOk;
    }
    ZMsg message(command.channel, command.message, false);
    message.writeRawData(command.data.constData(), int(command.data.size()));
    message.send();
    if (message.outcome() == ZMsg::Dropped)
        return fail(kDropped, QStringLiteral("%1 to %2 dropped: its spool file is held by another process, or cannot be written")
                                  .arg(QString::fromLatin1(command.message), QString::fromLatin1(command.channel)));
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

void printRecord(const QCopSpool::Record &record)
{
    QCopArgs::print(stdout, record.channel, record.message, record.data);
}

// Reads the file as it is, under no lock: something to look at, not to receive.
int show(const QByteArray &path)
{
    const QString name = QFile::decodeName(path);
    // Without blocking: a FIFO must not hang the reader, nor /dev/zero feed it forever.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail(kNo, QStringLiteral("cannot read %1: %2").arg(name, QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(kNo, QStringLiteral("cannot read %1: not a regular file").arg(name));
    }
    QFile file;
    file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
    QCopSpool::Reader reader(&file, QCopSpoolFile::channelFor(path));
    while (const std::optional<QCopSpool::Record> record = reader.next())
        printRecord(*record);
    if (!reader.error().isEmpty())
        return fail(kNo, QStringLiteral("%1: %2").arg(name, reader.error()));
    return kOk;
}

// As a receiver takes it: under the lock, printed, then emptied.
int take(const QByteArray &path)
{
    const QString name = QFile::decodeName(path);
    QCopSpoolFile spool;
    switch (spool.openToTake(path, false, kTakeTimeoutMs)) {
    case QCopSpoolFile::Opened::Busy:
        return fail(kNo, QStringLiteral("%1 is held by another process").arg(name));
    case QCopSpoolFile::Opened::Missing:
        return fail(kNo, QStringLiteral("cannot take %1: missing").arg(name));
    case QCopSpoolFile::Opened::Refused:
        return fail(kNo, QStringLiteral("cannot take %1: not a spool file of this user's").arg(name));
    case QCopSpoolFile::Opened::Locked:
        break;
    }
    const QString error = spool.take(&printRecord);
    if (!error.isEmpty())
        return fail(kNo, QStringLiteral("%1: %2").arg(name, error));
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
    case QCopArgs::Command::Help:
        std::fputs(QCopArgs::usage, stdout);
        return kOk;
    case QCopArgs::Command::Version:
        std::printf("qcop %s\n", EZX_VERSION);
        return kOk;
    case QCopArgs::Command::Send:
        return send(*command);
    case QCopArgs::Command::Listen:
        return listen(*command, app);
    case QCopArgs::Command::Registered:
        return QCopChannel::isRegistered(command->channel) ? kOk : kNo;
    case QCopArgs::Command::Spool:
        return command->take ? take(command->file) : show(command->file);
    }
    return kUsage;
}
