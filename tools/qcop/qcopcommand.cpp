// SPDX-License-Identifier: MIT
#include "qcopcommand.h"

#include "qcopargs.h"
#include "qcopquote.h"
#include "qcoptypes.h"

#include <algorithm>

namespace QCopCommand {

namespace {

struct Option
{
    const char *name;
    bool takesValue;
};

// Every option of every command; which command takes which is checked afterwards.
const Option kOptions[] = {
    {"--queued", false}, {"--raw", false},  {"--json", false},      {"--take", false},
    {"--max", true},     {"--max-bytes", true}, {"--help", false}, {"--version", false},
};

const Option *optionNamed(QByteArrayView name)
{
    for (const Option &option : kOptions) {
        if (name == option.name)
            return &option;
    }
    return nullptr;
}

QString shown(const QByteArray &text)
{
    return QString::fromUtf8(QCopQuote::token(text));
}

// The command line taken apart: the options, wherever they stood before a lone "--"
// (as --NAME VALUE or --NAME=VALUE), and the other words in their order.
struct Split
{
    QList<std::pair<QByteArray, QByteArray>> options;
    QList<QByteArray> words;
};

std::optional<Split> split(const QList<QByteArray> &args, QString *error)
{
    Split parts;
    bool ended = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QByteArray &arg = args.at(i);
        if (ended || !arg.startsWith("--")) {
            parts.words.append(arg);
            continue;
        }
        if (arg == "--") {
            ended = true;
            continue;
        }
        const qsizetype equals = arg.indexOf('=');
        const QByteArray name = equals < 0 ? arg : arg.left(equals);
        const Option *option = optionNamed(name);
        if (!option) {
            *error = QStringLiteral("unknown option %1").arg(shown(name));
            return std::nullopt;
        }
        QByteArray value;
        if (option->takesValue && equals >= 0) {
            value = arg.mid(equals + 1);
        } else if (option->takesValue) {
            if (i + 1 >= args.size()) {
                *error = QStringLiteral("%1 needs a value").arg(shown(name));
                return std::nullopt;
            }
            value = args.at(++i);
        } else if (equals >= 0) {
            *error = QStringLiteral("%1 takes no value").arg(shown(name));
            return std::nullopt;
        }
        parts.options.append({name, value});
    }
    return parts;
}

bool has(const Split &parts, const char *name)
{
    return std::any_of(parts.options.begin(), parts.options.end(), [name](const auto &o) { return o.first == name; });
}

// False, with *error, when an option was given that the command does not take.
bool onlyOptions(const Split &parts, const QByteArray &verb, const QList<QByteArray> &allowed, QString *error)
{
    for (const auto &option : parts.options) {
        if (!allowed.contains(option.first)) {
            *error = QStringLiteral("%1 takes no option %2").arg(shown(verb), shown(option.first));
            return false;
        }
    }
    return true;
}

// A count, or a size with k, M or G (powers of 1024) after it.
std::optional<qint64> amount(const QByteArray &text, bool size)
{
    QByteArray digits = text;
    qint64 unit = 1;
    if (size && !digits.isEmpty()) {
        const char last = digits.back();
        unit = last == 'k' || last == 'K' ? 1024 : last == 'M' ? 1024 * 1024 : last == 'G' ? qint64(1) << 30 : 1;
        if (unit > 1)
            digits.chop(1);
    }
    if (digits.isEmpty() || digits.size() > 12 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return digits.toLongLong() * unit;
}

bool parseSend(Command &command, const Split &parts, QString *error)
{
    if (!onlyOptions(parts, "send", {"--queued", "--raw"}, error))
        return false;
    command.queued = has(parts, "--queued");
    command.raw = has(parts, "--raw");
    const QList<QByteArray> rest = parts.words.mid(1);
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

bool parseWatch(Command &command, const Split &parts, QString *error)
{
    if (!onlyOptions(parts, parts.words.first(), {"--json"}, error))
        return false;
    command.json = has(parts, "--json");
    command.channels = parts.words.mid(1);
    if (command.verb == Command::Channels && !command.channels.isEmpty()) {
        *error = QStringLiteral("channels takes no argument but --json");
        return false;
    }
    return true;
}

bool parseSpool(Command &command, const Split &parts, QString *error)
{
    if (!onlyOptions(parts, "spool", {"--take", "--max", "--max-bytes"}, error))
        return false;
    command.take = has(parts, "--take");
    const QList<QByteArray> rest = parts.words.mid(1);
    if (rest.size() > 1 || (command.take && rest.isEmpty())) {
        *error = command.take ? QStringLiteral("spool --take needs one file") : QStringLiteral("spool takes one file, or none");
        return false;
    }
    command.file = rest.value(0);
    for (const auto &[name, value] : parts.options) {
        if (name == "--take")
            continue;
        if (command.take || command.file.isEmpty()) {
            *error = QStringLiteral("%1 bounds what spool FILE prints, without --take").arg(shown(name));
            return false;
        }
        const bool bytes = name == "--max-bytes";
        const std::optional<qint64> limit = amount(value, bytes);
        if (!limit) {
            *error = bytes ? QStringLiteral("--max-bytes %1: not a size (N, Nk, NM or NG)").arg(shown(value))
                           : QStringLiteral("--max %1: not a number of records").arg(shown(value));
            return false;
        }
        (bytes ? command.maxBytes : command.maxRecords) = *limit;
    }
    return true;
}

bool parseListen(Command &command, const Split &parts, QString *error)
{
    if (!onlyOptions(parts, "listen", {}, error))
        return false;
    command.channels = parts.words.mid(1);
    if (command.channels.isEmpty()) {
        *error = QStringLiteral("listen needs at least one channel");
        return false;
    }
    return true;
}

bool parseRegistered(Command &command, const Split &parts, QString *error)
{
    if (!onlyOptions(parts, "registered", {}, error))
        return false;
    if (parts.words.size() != 2) {
        *error = QStringLiteral("registered takes exactly one channel");
        return false;
    }
    command.channel = parts.words.at(1);
    return true;
}

} // namespace

std::optional<Command> parse(const QList<QByteArray> &args, QString *error)
{
    const std::optional<Split> parts = split(args, error);
    if (!parts)
        return std::nullopt;
    Command command;
    // Asked for anywhere, as the GNU tools do: nothing else is looked at.
    if (has(*parts, "--help") || has(*parts, "--version")) {
        const auto first = std::find_if(parts->options.begin(), parts->options.end(),
                                        [](const auto &o) { return o.first == "--help" || o.first == "--version"; });
        command.verb = first->first == "--help" ? Command::Help : Command::Version;
        return command;
    }
    if (parts->words.isEmpty()) {
        *error = QStringLiteral("no command given");
        return std::nullopt;
    }
    const QByteArray verb = parts->words.first();
    bool ok = false;
    if (verb == "send") {
        command.verb = Command::Send;
        ok = parseSend(command, *parts, error);
    } else if (verb == "listen") {
        command.verb = Command::Listen;
        ok = parseListen(command, *parts, error);
    } else if (verb == "registered") {
        command.verb = Command::Registered;
        ok = parseRegistered(command, *parts, error);
    } else if (verb == "monitor" || verb == "channels") {
        command.verb = verb == "monitor" ? Command::Monitor : Command::Channels;
        ok = parseWatch(command, *parts, error);
    } else if (verb == "spool") {
        command.verb = Command::Spool;
        ok = parseSpool(command, *parts, error);
    } else {
        *error = QStringLiteral("unknown command %1").arg(shown(verb));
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
        "       qcop spool [--max N] [--max-bytes SIZE] [FILE] | qcop spool --take FILE\n"
        "       qcop --help | --version\n"
        "Options may stand anywhere after qcop; -- ends them.\n"
        "\n"
        "send      one message; --queued through ZMsg (spooled for an absent application);\n"
        "          the arguments must match MESSAGE's signature unless --raw\n"
        "listen    registers the channels and prints each message that reaches them\n"
        "monitor   prints every QCop message on the bus, and channels registered and\n"
        "          released, registering nothing; patterns are shell globs\n"
        "channels  the registered channels, each with the processes in its queue\n"
        "spool     every spool file of /tmp, or the records of one that a receiver would\n"
        "          take, at most --max N records (1000) and --max-bytes SIZE of lines\n"
        "          (4M; k, M, G); --take takes them all, as a receiver, and empties it\n"
        "\n"
        "ARG is TYPE:VALUE, one of (the signature's type name in brackets):\n";
    auto row = [&text](const QCopTypes::Type &type) {
        QByteArray spelled = QByteArray(type.spelling) + ':' + type.form;
        QByteArray name = type.signature ? QByteArray("(") + type.signature + ')' : QByteArray("(any)");
        text += "  " + spelled.leftJustified(20) + ' ' + name.leftJustified(13) + ' ' + type.what + '\n';
    };
    for (const QCopTypes::Type &type : QCopTypes::all())
        row(type);
    row(QCopTypes::raw());
    text +=
        "TEXT is taken as it stands, or, when it starts with \", in the quoted form qcop\n"
        "prints (\\n, \\t, \\\", \\\\, \\xNN, \\uNNNN). In a bare strlist, \\, is a comma within\n"
        "an element and \\\\ a backslash; quote the elements (\"a\",\"b\") for anything else.\n"
        "N is decimal, or hex after 0x (-0x10 too).\n"
        "\n"
        "Lines: CHANNEL MESSAGE ARG..., the channel and message bare, or quoted where\n"
        "they hold a blank, a quote, a backslash or a byte outside printable ASCII;\n"
        "a data block that the signature does not describe is shown as raw:HEX.\n"
        "Controls, and characters that reorder or hide text (bidirectional controls,\n"
        "zero-width and other format characters, line separators), are escaped in\n"
        "every line and in JSON.\n"
        "\n"
        "Exit status:\n"
        "  0  done: sent or spooled; registered; listed\n"
        "  1  no session bus (or a malformed address), or it refused the connection,\n"
        "     does not answer or went away; a spool file that cannot be read, is torn,\n"
        "     or is one that a receiver would refuse\n"
        "  2  bad usage, or arguments that do not match the signature\n"
        "  3  a message dropped: too large for the bus, or its spool file was held,\n"
        "     not this user's, or could not be written\n"
        "  4  registered: the channel is not registered\n";
    return text;
}

} // namespace QCopCommand
