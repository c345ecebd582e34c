// SPDX-License-Identifier: MIT
#include "qcopcommand.h"

#include "qcopargs.h"
#include "qcoptypes.h"

namespace QCopCommand {

namespace {

// Takes the leading options of a command that are among allowed; false with *error at
// an unknown one.
bool takeOptions(QList<QByteArray> *rest, const QList<QByteArray> &allowed, QList<QByteArray> *given, QString *error)
{
    while (!rest->isEmpty() && rest->first().startsWith("--")) {
        const QByteArray option = rest->takeFirst();
        if (option == "--")
            return true;
        if (!allowed.contains(option)) {
            *error = QStringLiteral("unknown option %1").arg(QString::fromLocal8Bit(option));
            return false;
        }
        given->append(option);
    }
    return true;
}

bool parseSend(Command &command, QList<QByteArray> rest, QString *error)
{
    QList<QByteArray> options;
    if (!takeOptions(&rest, {"--queued", "--raw"}, &options, error))
        return false;
    command.queued = options.contains("--queued");
    command.raw = options.contains("--raw");
    if (rest.size() < 2) {
        *error = QStringLiteral("send needs a channel and a message");
        return false;
    }
    command.channel = rest.at(0);
    command.message = rest.at(1);
    const QList<QByteArray> args = rest.mid(2);
    const std::optional<QByteArray> data =
        command.raw ? QCopArgs::encode(args, error) : QCopArgs::encodeFor(command.message, args, error);
    if (!data)
        return false;
    command.data = *data;
    return true;
}

bool parseWatch(Command &command, QList<QByteArray> rest, QString *error)
{
    QList<QByteArray> options;
    if (!takeOptions(&rest, {"--json"}, &options, error))
        return false;
    command.json = !options.isEmpty();
    command.channels = rest;
    if (command.verb == Command::Channels && !rest.isEmpty()) {
        *error = QStringLiteral("channels takes no argument but --json");
        return false;
    }
    return true;
}

bool parseSpool(Command &command, QList<QByteArray> rest, QString *error)
{
    QList<QByteArray> options;
    if (!takeOptions(&rest, {"--take"}, &options, error))
        return false;
    command.take = !options.isEmpty();
    if (rest.size() > 1 || (command.take && rest.isEmpty())) {
        *error = command.take ? QStringLiteral("spool --take needs one file") : QStringLiteral("spool takes one file, or none");
        return false;
    }
    command.file = rest.value(0);
    return true;
}

bool parseOne(Command &command, const QList<QByteArray> &rest, QString *error)
{
    if (rest.size() != 1) {
        *error = QStringLiteral("registered takes exactly one channel");
        return false;
    }
    command.channel = rest.first();
    return true;
}

} // namespace

std::optional<Command> parse(const QList<QByteArray> &args, QString *error)
{
    Command command;
    if (args.isEmpty()) {
        *error = QStringLiteral("no command given");
        return std::nullopt;
    }
    const QByteArray verb = args.first();
    const QList<QByteArray> rest = args.mid(1);
    bool ok = true;
    if ((verb == "--help" || verb == "--version") && rest.isEmpty()) {
        command.verb = verb == "--help" ? Command::Help : Command::Version;
    } else if (verb == "send") {
        ok = parseSend(command, rest, error);
    } else if (verb == "listen") {
        command.verb = Command::Listen;
        command.channels = rest;
        ok = !rest.isEmpty();
        if (!ok)
            *error = QStringLiteral("listen needs at least one channel");
    } else if (verb == "registered") {
        command.verb = Command::Registered;
        ok = parseOne(command, rest, error);
    } else if (verb == "monitor" || verb == "channels") {
        command.verb = verb == "monitor" ? Command::Monitor : Command::Channels;
        ok = parseWatch(command, rest, error);
    } else if (verb == "spool") {
        command.verb = Command::Spool;
        ok = parseSpool(command, rest, error);
    } else {
        *error = QStringLiteral("unknown command %1").arg(QString::fromLocal8Bit(verb));
        ok = false;
    }
    return ok ? std::optional<Command>(command) : std::nullopt;
}

QByteArray usage()
{
    QByteArray text =
        "usage: qcop send [--queued] [--raw] CHANNEL MESSAGE [ARG...]\n"
        "       qcop listen CHANNEL...\n"
        "       qcop monitor [--json] [CHANNEL-PATTERN...]\n"
        "       qcop channels [--json]\n"
        "       qcop registered CHANNEL\n"
        "       qcop spool [FILE] | qcop spool --take FILE\n"
        "       qcop --help | --version\n"
        "\n"
        "send      one message; --queued through ZMsg (spooled for an absent application);\n"
        "          the arguments must match MESSAGE's signature unless --raw\n"
        "listen    registers the channels and prints each message that reaches them\n"
        "monitor   prints every QCop message on the bus, and channels registered and\n"
        "          released, registering nothing; patterns are shell globs\n"
        "channels  the registered channels, each with the processes in its queue\n"
        "spool     every spool file of /tmp, or the records of one; --take empties it\n"
        "\n"
        "ARG is TYPE:VALUE, one of (the signature's type name in brackets):\n";
    auto row = [&text](const QCopTypes::Type &type) {
        QByteArray spelled = QByteArray(type.spelling) + ':' + type.form;
        QByteArray name = type.signature ? QByteArray("(") + type.signature + ')' : QByteArray("(any)");
        text += "  " + spelled.leftJustified(16) + ' ' + name.leftJustified(14) + ' ' + type.what + '\n';
    };
    for (const QCopTypes::Type &type : QCopTypes::all())
        row(type);
    row(QCopTypes::raw());
    text +=
        "TEXT is taken as it stands, or, when it starts with \", in the quoted form qcop\n"
        "prints (\\n, \\t, \\\", \\\\, \\xNN, \\uNNNN).\n"
        "\n"
        "Lines: CHANNEL MESSAGE ARG..., the channel and message bare, or quoted where\n"
        "they hold a blank, a quote, a backslash or a byte outside printable ASCII;\n"
        "a data block that the signature does not describe is shown as raw:HEX.\n"
        "\n"
        "Exit status:\n"
        "  0  done: sent or spooled; registered; listed\n"
        "  1  no session bus, or it refused the connection, does not answer or went\n"
        "     away; a spool file that cannot be read, or is torn\n"
        "  2  bad usage, or arguments that do not match the signature\n"
        "  3  a message dropped: too large for the bus, or its spool file was held,\n"
        "     not this user's, or could not be written\n"
        "  4  registered: the channel is not registered\n";
    return text;
}

} // namespace QCopCommand
