#include "qcopargs.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

namespace QCopArgs {

namespace {

bool encodeOne(QDataStream &out, const QString &arg, QString *error)
{
    const qsizetype colon = arg.indexOf(QLatin1Char(':'));
    const QString type = arg.left(colon);
    const QString value = colon < 0 ? QString() : arg.mid(colon + 1);
    if (colon >= 0 && type == QLatin1String("int")) {
        bool ok = false;
        const qint32 number = value.toInt(&ok, 10);
        if (ok) {
            out << number;
            return true;
        }
        *error = QStringLiteral("not a 32-bit integer: %1").arg(arg);
        return false;
    }
    if (colon >= 0 && type == QLatin1String("str")) {
        out << value;
        return true;
    }
    if (colon >= 0 && type == QLatin1String("bytes")) {
        const QByteArray hex = value.toLatin1();
        const QByteArray bytes = QByteArray::fromHex(hex);
        if (hex.size() % 2 == 0 && bytes.toHex() == hex.toLower()) {
            out << bytes;
            return true;
        }
        *error = QStringLiteral("not an even run of hex digits: %1").arg(arg);
        return false;
    }
    *error = QStringLiteral("argument must be int:N, str:TEXT or bytes:HEX: %1").arg(arg);
    return false;
}

QStringList signatureTypes(const QByteArray &message)
{
    const qsizetype open = message.indexOf('(');
    if (open < 0 || !message.endsWith(')'))
        return {};
    const QString inside = QString::fromLatin1(message.mid(open + 1, message.size() - open - 2));
    QStringList types;
    for (const QString &type : inside.split(QLatin1Char(','), Qt::SkipEmptyParts))
        types.append(type.trimmed());
    return types;
}

// Where one argument lies in the data block: decoded only as it is written, so that
// a large block is neither copied nor spelled out whole in memory.
struct Arg
{
    enum Kind { Int, Text, Bytes } kind;
    qsizetype at;
    qsizetype size;
};

quint32 bigEndian32(const QByteArray &data, qsizetype at)
{
    return qFromBigEndian<quint32>(data.constData() + at);
}

// The arguments the signature names, if the block holds exactly those.
std::optional<QList<Arg>> layout(const QStringList &types, const QByteArray &data)
{
    QList<Arg> args;
    qsizetype at = 0;
    for (const QString &type : types) {
        if (data.size() - at < 4)
            return std::nullopt;
        if (type == QLatin1String("int")) {
            args.append({Arg::Int, at, 4});
            at += 4;
            continue;
        }
        const bool text = type == QLatin1String("QString");
        if (!text && type != QLatin1String("QByteArray"))
            return std::nullopt;
        quint32 size = bigEndian32(data, at);
        at += 4;
        if (size == 0xffffffffu) // a null string or array
            size = 0;
        if (qint64(size) > data.size() - at || (text && size % 2 != 0))
            return std::nullopt;
        args.append({text ? Arg::Text : Arg::Bytes, at, qsizetype(size)});
        at += size;
    }
    if (at != data.size())
        return std::nullopt;
    return args;
}

void writeHex(const Sink &out, const char *bytes, qsizetype size)
{
    static const char digits[] = "0123456789abcdef";
    char piece[8192];
    for (qsizetype done = 0; done < size;) {
        const qsizetype n = qMin<qsizetype>(qsizetype(sizeof piece / 2), size - done);
        for (qsizetype i = 0; i < n; ++i) {
            const uchar byte = uchar(bytes[done + i]);
            piece[2 * i] = digits[byte >> 4];
            piece[2 * i + 1] = digits[byte & 0xf];
        }
        out(piece, 2 * n);
        done += n;
    }
}

void writeText(const Sink &out, const QString &text)
{
    const QByteArray local = text.toLocal8Bit();
    out(local.constData(), local.size());
}

void writeArg(const Sink &out, const Arg &arg, const QByteArray &data)
{
    switch (arg.kind) {
    case Arg::Int:
        writeText(out, QStringLiteral("int:%1").arg(qint32(bigEndian32(data, arg.at))));
        break;
    case Arg::Text: {
        QString text(arg.size / 2, Qt::Uninitialized);
        const uchar *p = reinterpret_cast<const uchar *>(data.constData() + arg.at);
        for (qsizetype i = 0; i < text.size(); ++i)
            text[i] = QChar(ushort((p[2 * i] << 8) | p[2 * i + 1]));
        writeText(out, QStringLiteral("str:") + text);
        break;
    }
    case Arg::Bytes:
        out("bytes:", 6);
        writeHex(out, data.constData() + arg.at, arg.size);
        break;
    }
}

// Typed by the signature where the block fits it, else the whole block in hex.
void writeArgs(const Sink &out, const QByteArray &message, const QByteArray &data)
{
    const std::optional<QList<Arg>> args = layout(signatureTypes(message), data);
    if (!args) {
        out("bytes:", 6);
        writeHex(out, data.constData(), data.size());
        return;
    }
    for (qsizetype i = 0; i < args->size(); ++i) {
        if (i > 0)
            out(" ", 1);
        writeArg(out, args->at(i), data);
    }
}

QString collect(const std::function<void(const Sink &)> &write)
{
    QByteArray text;
    write([&text](const char *bytes, qsizetype size) { text.append(bytes, size); });
    return QString::fromLocal8Bit(text);
}

} // namespace

std::optional<QByteArray> encode(const QStringList &args, QString *error)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    for (const QString &arg : args) {
        if (!encodeOne(out, arg, error))
            return std::nullopt;
    }
    return data;
}

QString describe(const QByteArray &message, const QByteArray &data)
{
    return collect([&](const Sink &out) { writeArgs(out, message, data); });
}

void writeLine(const Sink &out, const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    writeText(out, QString::fromLatin1(channel) + QLatin1Char(' ') + QString::fromLatin1(message));
    // A message whose signature names no arguments and that carries none shows none.
    if (!data.isEmpty() || !signatureTypes(message).isEmpty()) {
        out(" ", 1);
        writeArgs(out, message, data);
    }
}

QString line(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    return collect([&](const Sink &out) { writeLine(out, channel, message, data); });
}

void print(std::FILE *file, const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    writeLine([file](const char *bytes, qsizetype size) { std::fwrite(bytes, 1, size_t(size), file); },
              channel, message, data);
    std::fputc('\n', file);
    std::fflush(file);
}

const char usage[] =
    "usage: qcop send [--queued] CHANNEL MESSAGE [ARG...]\n"
    "       qcop listen CHANNEL...\n"
    "       qcop registered CHANNEL\n"
    "       qcop spool [--take] FILE\n"
    "       qcop --help | --version\n"
    "ARG is int:N, str:TEXT or bytes:HEX\n";

std::optional<Command> parse(const QList<QByteArray> &args, QString *error)
{
    Command command;
    if (args.isEmpty()) {
        *error = QStringLiteral("no command given");
        return std::nullopt;
    }
    const QByteArray verb = args.first();
    QList<QByteArray> rest = args.mid(1);
    if ((verb == "--help" || verb == "--version") && rest.isEmpty()) {
        command.verb = verb == "--help" ? Command::Help : Command::Version;
    } else if (verb == "send") {
        command.verb = Command::Send;
        if (!rest.isEmpty() && rest.first() == "--queued") {
            command.queued = true;
            rest.removeFirst();
        }
        if (rest.size() < 2) {
            *error = QStringLiteral("send needs a channel and a message");
            return std::nullopt;
        }
        command.channel = rest.at(0);
        command.message = rest.at(1);
        QStringList typed;
        for (const QByteArray &arg : rest.mid(2))
            typed.append(QString::fromLocal8Bit(arg));
        const std::optional<QByteArray> data = encode(typed, error);
        if (!data)
            return std::nullopt;
        command.data = *data;
    } else if (verb == "listen") {
        command.verb = Command::Listen;
        if (rest.isEmpty()) {
            *error = QStringLiteral("listen needs at least one channel");
            return std::nullopt;
        }
        command.channels = rest;
    } else if (verb == "registered" || verb == "spool") {
        command.verb = verb == "spool" ? Command::Spool : Command::Registered;
        if (command.verb == Command::Spool && !rest.isEmpty() && rest.first() == "--take") {
            command.take = true;
            rest.removeFirst();
        }
        if (rest.size() != 1) {
            *error = QStringLiteral("%1 takes exactly one argument").arg(QString::fromLatin1(verb));
            return std::nullopt;
        }
        command.channel = rest.first();
        command.file = rest.first();
    } else {
        *error = QStringLiteral("unknown command: %1").arg(QString::fromLocal8Bit(verb));
        return std::nullopt;
    }
    return command;
}

} // namespace QCopArgs
