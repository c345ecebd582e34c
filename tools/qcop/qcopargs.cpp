#include "qcopargs.h"

#include <QDataStream>
#include <QIODevice>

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

bool decodeOne(QDataStream &in, const QString &type, QStringList *out)
{
    if (type == QLatin1String("int")) {
        qint32 number = 0;
        in >> number;
        out->append(QStringLiteral("int:%1").arg(number));
    } else if (type == QLatin1String("QString")) {
        QString text;
        in >> text;
        out->append(QStringLiteral("str:") + text);
    } else if (type == QLatin1String("QByteArray")) {
        QByteArray bytes;
        in >> bytes;
        out->append(QStringLiteral("bytes:") + QString::fromLatin1(bytes.toHex()));
    } else {
        return false;
    }
    return in.status() == QDataStream::Ok;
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
    const QStringList types = signatureTypes(message);
    QDataStream in(data);
    QStringList decoded;
    bool fits = true;
    for (const QString &type : types) {
        if (!decodeOne(in, type, &decoded)) {
            fits = false;
            break;
        }
    }
    if (fits && in.atEnd())
        return decoded.join(QLatin1Char(' '));
    return QStringLiteral("bytes:") + QString::fromLatin1(data.toHex());
}

QString line(const QByteArray &channel, const QByteArray &message, const QByteArray &data)
{
    QString text = QString::fromLatin1(channel) + QLatin1Char(' ') + QString::fromLatin1(message);
    const QString args = describe(message, data);
    if (!args.isEmpty())
        text += QLatin1Char(' ') + args;
    return text;
}

const char usage[] =
    "usage: qcop send [--queued] CHANNEL MESSAGE [ARG...]\n"
    "       qcop listen CHANNEL...\n"
    "       qcop registered CHANNEL\n"
    "       qcop spool FILE\n"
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
    if (verb == "send") {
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
