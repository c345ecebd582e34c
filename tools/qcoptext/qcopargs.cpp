// SPDX-License-Identifier: MIT
#include "qcopargs.h"

#include "qcoptypes.h"

namespace QCopArgs {

namespace {

using QCopTypes::Type;

struct Arg
{
    const Type *type;
    qsizetype at;
    qsizetype size;
};

// Where each argument the signature names lies in the block, if it holds exactly those.
std::optional<QList<Arg>> layout(const QByteArray &message, const QByteArray &data)
{
    const std::optional<QList<QByteArray>> names = QCopTypes::signatureTypes(message);
    if (!names)
        return std::nullopt;
    QList<Arg> args;
    qsizetype at = 0;
    for (const QByteArray &name : *names) {
        const Type *type = QCopTypes::bySignature(name);
        const std::optional<qsizetype> size = type ? type->measure(data, at) : std::nullopt;
        if (!size)
            return std::nullopt;
        args.append({type, at, *size});
        at += *size;
    }
    if (at != data.size())
        return std::nullopt;
    return args;
}

void writeRaw(const Sink &out, const QByteArray &data)
{
    out("raw:", 4);
    QCopQuote::writeHex(out, data);
}

void writeArgs(const Sink &out, const QByteArray &message, const QByteArray &data)
{
    const std::optional<QList<Arg>> args = layout(message, data);
    if (!args) {
        writeRaw(out, data);
        return;
    }
    for (qsizetype i = 0; i < args->size(); ++i) {
        const Arg &arg = args->at(i);
        if (i > 0)
            out(" ", 1);
        out(arg.type->spelling, qsizetype(std::strlen(arg.type->spelling)));
        out(":", 1);
        arg.type->print(out, QByteArrayView(data).sliced(arg.at, arg.size));
    }
}

// A message whose signature names no arguments and that carries none shows none.
bool showsArgs(const QByteArray &message, const QByteArray &data)
{
    const std::optional<QList<QByteArray>> names = QCopTypes::signatureTypes(message);
    return !data.isEmpty() || !names || !names->isEmpty();
}

QByteArray collect(const std::function<void(const Sink &)> &write)
{
    QByteArray text;
    write([&text](const char *bytes, qsizetype size) { text.append(bytes, size); });
    return text;
}

QString argumentName(qsizetype index, const QByteArray &arg)
{
    return QStringLiteral("argument %1 (%2)").arg(index + 1).arg(QString::fromUtf8(QCopQuote::token(arg)));
}

QString spellingOf(const QByteArray &signatureName)
{
    const Type *type = QCopTypes::bySignature(signatureName);
    return type ? QStringLiteral("%1:%2").arg(QLatin1String(type->spelling), QLatin1String(type->form))
                : QStringLiteral("raw:HEX, with --raw");
}

// Why the typed arguments do not fit the signature's types, or empty.
QString mismatch(const QList<QByteArray> &names, const QList<QByteArray> &args)
{
    if (names.size() != args.size())
        return QStringLiteral("the signature names %1 argument(s), %2 given").arg(names.size()).arg(args.size());
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QByteArray spelling = args.at(i).left(args.at(i).indexOf(':'));
        const Type *type = QCopTypes::bySignature(names.at(i));
        if (!type || spelling != type->spelling)
            return QStringLiteral("%1: the signature wants %2 there, given as %3")
                .arg(argumentName(i, args.at(i)), QString::fromLatin1(QCopQuote::token(names.at(i))),
                     spellingOf(names.at(i)));
    }
    return QString();
}

// Where the field that starts at text[at] ends: at a blank outside quotes.
qsizetype fieldEnd(QByteArrayView text, qsizetype at)
{
    while (at < text.size() && text[at] != ' ') {
        if (text[at] == '"') {
            const std::optional<qsizetype> end = QCopQuote::quotedEnd(text, at);
            if (!end)
                return text.size();
            at = *end;
        } else {
            ++at;
        }
    }
    return at;
}

} // namespace

std::optional<QByteArray> encode(const QList<QByteArray> &args, QString *error)
{
    QByteArray data;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QByteArray &arg = args.at(i);
        const qsizetype colon = arg.indexOf(':');
        const Type *type = colon < 0 ? nullptr : QCopTypes::bySpelling(QByteArrayView(arg).first(colon));
        if (!type) {
            *error = QStringLiteral("%1: not TYPE:VALUE with a TYPE qcop knows (see --help)").arg(argumentName(i, arg));
            return std::nullopt;
        }
        QString why;
        if (!type->encode(QByteArrayView(arg).sliced(colon + 1), &data, &why)) {
            *error = QStringLiteral("%1: %2").arg(argumentName(i, arg), why);
            return std::nullopt;
        }
    }
    return data;
}

std::optional<QByteArray> encodeFor(const QByteArray &message, const QList<QByteArray> &args, QString *error)
{
    const std::optional<QList<QByteArray>> names = QCopTypes::signatureTypes(message);
    if (!names) {
        *error = QStringLiteral("%1 is not a signature NAME(TYPE,...); send it with --raw")
                     .arg(QString::fromUtf8(QCopQuote::token(message)));
        return std::nullopt;
    }
    std::optional<QByteArray> data = encode(args, error);
    if (!data)
        return std::nullopt;
    const bool anyRaw = std::any_of(args.begin(), args.end(), [](const QByteArray &arg) { return arg.startsWith("raw:"); });
    const QString wrong = anyRaw ? QString() : mismatch(*names, args);
    if (!wrong.isEmpty()) {
        *error = wrong;
        return std::nullopt;
    }
    if (!layout(message, *data)) {
        *error = QStringLiteral("the arguments do not make the data %1 describes")
                     .arg(QString::fromUtf8(QCopQuote::token(message)));
        return std::nullopt;
    }
    return data;
}

QString describe(const QByteArray &message, const QByteArray &data)
{
    return QString::fromUtf8(collect([&](const Sink &out) { writeArgs(out, message, data); }));
}

void writeJsonArgs(const Sink &out, const QByteArray &message, const QByteArray &data)
{
    const std::optional<QList<Arg>> args = layout(message, data);
    if (!args) {
        out("\"args\":null,\"raw\":\"", 19);
        QCopQuote::writeHex(out, data);
        out("\"", 1);
        return;
    }
    out("\"args\":[", 8);
    for (qsizetype i = 0; i < args->size(); ++i) {
        const Arg &arg = args->at(i);
        if (i > 0)
            out(",", 1);
        const QByteArray head = QByteArrayLiteral("{\"type\":\"") + arg.type->spelling + "\",\"value\":";
        out(head.constData(), head.size());
        arg.type->json(out, QByteArrayView(data).sliced(arg.at, arg.size));
        out("}", 1);
    }
    out("]", 1);
}

void writeLine(const Sink &out, const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    QCopQuote::writeToken(out, channel);
    out(" ", 1);
    QCopQuote::writeToken(out, message);
    if (showsArgs(message, data)) {
        out(" ", 1);
        writeArgs(out, message, data);
    }
}

QString line(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    return QString::fromUtf8(collect([&](const Sink &out) { writeLine(out, channel, message, data); }));
}

void print(std::FILE *file, const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    writeLine([file](const char *bytes, qsizetype size) { std::fwrite(bytes, 1, size_t(size), file); }, channel,
              message, data);
    std::fputc('\n', file);
    std::fflush(file);
}

std::optional<Message> parseLine(QByteArrayView text, QString *error)
{
    QList<QByteArray> fields;
    for (qsizetype at = 0; at <= text.size();) {
        const qsizetype end = fieldEnd(text, at);
        fields.append(text.sliced(at, end - at).toByteArray());
        at = end + 1;
    }
    if (fields.size() < 2) {
        *error = QStringLiteral("not CHANNEL SIGNATURE ARG...");
        return std::nullopt;
    }
    const std::optional<QByteArray> channel = QCopQuote::untoken(fields.at(0));
    const std::optional<QByteArray> message = QCopQuote::untoken(fields.at(1));
    if (!channel || !message) {
        *error = QStringLiteral("a malformed channel or signature");
        return std::nullopt;
    }
    const std::optional<QByteArray> data = encode(fields.mid(2), error);
    if (!data)
        return std::nullopt;
    return Message{*channel, *message, *data};
}

} // namespace QCopArgs
