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
#include "qcopwire.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

namespace {

using namespace QCopCommand;

int fail(int status, const QByteArray &text)
{
    std::fprintf(stderr, "qcop: %s\n", text.constData());
    return status;
}

// The transport's warnings, held back while qcop finds out whether a line of its own
// will say the same: one line for each failure. What is not dropped is printed as it
// would have been, when the holder goes.
class HeldWarnings
{
public:
    HeldWarnings() { s_current = this; }
    ~HeldWarnings()
    {
        release();
        s_current = nullptr;
    }
    HeldWarnings(const HeldWarnings &) = delete;
    HeldWarnings &operator=(const HeldWarnings &) = delete;

    // qcop's own line tells it.
    void drop() { m_held.clear(); }
    // Printed now, ahead of a line of qcop's that follows from them.
    void release()
    {
        HeldWarnings *current = s_current;
        s_current = nullptr;
        for (const Held &held : std::as_const(m_held)) {
            const QMessageLogContext context(nullptr, 0, nullptr, held.category.constData());
            s_previous(QtWarningMsg, context, held.text);
        }
        m_held.clear();
        s_current = current;
    }

    static void install() { s_previous = qInstallMessageHandler(&handle); }

private:
    struct Held
    {
        QByteArray category;
        QString text;
    };

    // The transport's and ZMsg's: qcop's own line names what they would.
    static bool heldBack(const char *category)
    {
        return category
               && (std::strcmp(category, "ezx.qcop") == 0 || std::strcmp(category, "ezx.spool.send") == 0);
    }

    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (s_current && type == QtWarningMsg && heldBack(context.category))
            s_current->m_held.append({QByteArray(context.category), text});
        else
            s_previous(type, context, text);
    }

    QList<Held> m_held;
    static inline HeldWarnings *s_current = nullptr;
    static inline QtMessageHandler s_previous = nullptr;
};

// Whether the session bus takes a connection and answers, said the way qcop says it.
bool busIsThere(QByteArray *why)
{
    HeldWarnings held;
    const QCopBus::BusHealth health = QCopBus::health();
    *why = QCopToolBus::describe(health);
    if (health.fault != QCopBus::BusFault::None)
        held.drop();
    return health.fault == QCopBus::BusFault::None;
}

// Why the bus is no use now, for a call that failed although it was there before.
QByteArray busFailure()
{
    const QByteArray why = QCopToolBus::describe(QCopBus::health());
    return why.isEmpty() ? QByteArray("the session bus did not take it") : why;
}

int sendDirectly(const Command &command)
{
    QByteArray why;
    if (!busIsThere(&why))
        return fail(Failed, why);
    HeldWarnings held;
    if (!QCopChannel::send(command.channel, command.message, command.data)) {
        held.drop();
        return fail(Dropped, QCopQuote::token(command.message) + " to " + QCopQuote::token(command.channel)
                                 + " dropped: " + busFailure());
    }
    QCopChannel::flush();
    return Ok;
}

int send(const Command &command)
{
    if (!command.queued)
        return sendDirectly(command);
    // A message spooled needs no bus: that it is away is no news then.
    HeldWarnings held;
    ZMsg message(command.channel, command.message, false);
    message.writeRawData(command.data.constData(), int(command.data.size()));
    message.send();
    held.drop();
    const QByteArray what = QCopQuote::token(command.message) + " to " + QCopQuote::token(command.channel);
    const QByteArray why = message.reason().toLocal8Bit();
    if (message.outcome() == ZMsg::Dropped)
        return fail(Dropped, what + " dropped: " + (why.isEmpty() ? QByteArray("the bus did not take it") : why));
    // Spooled all the same, as asked: the warning is for a sender that expects a replay.
    if (!why.isEmpty())
        fail(Ok, "warning: " + what + " spooled, but " + why);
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
    // Too long a name for the bus: no process can hold it.
    if (!QCopWire::canRegister(command.channel))
        return NotRegistered;
    HeldWarnings held;
    const std::optional<bool> has = QCopBus::nameHasOwner(QCopWire::registrationName(command.channel));
    if (!has) {
        held.drop();
        return fail(Failed, busFailure());
    }
    return *has ? Ok : NotRegistered;
}

int spool(const Command &command)
{
    if (command.file.isEmpty())
        return QCopSpoolView::list();
    return command.take ? QCopSpoolView::take(command.file)
                        : QCopSpoolView::show(command.file, command.maxRecords, command.maxBytes);
}

} // namespace

int main(int argc, char **argv)
{
    HeldWarnings::install();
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
