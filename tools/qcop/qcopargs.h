#ifndef QCOPARGS_H
#define QCOPARGS_H

#include <QByteArray>
#include <QStringList>
#include <optional>

// Typed QCop arguments as the qcop command spells them: int:N, str:TEXT, bytes:HEX.
namespace QCopArgs {

// The data block for the arguments, or nothing with *error set.
std::optional<QByteArray> encode(const QStringList &args, QString *error);

// The data block spelled as typed arguments, decoded by the types that the message
// signature names; a block that does not fit them is shown as one bytes: argument.
QString describe(const QByteArray &message, const QByteArray &data);

// "CHANNEL MESSAGE ARG...", as qcop listen and the example application print it.
QString line(const QByteArray &channel, const QByteArray &message, const QByteArray &data);

// One qcop command line, taken apart.
struct Command
{
    enum Verb { Send, Listen, Registered, Spool };
    Verb verb = Send;
    bool queued = false;
    QByteArray channel;
    QByteArray message;
    QByteArray data;
    QList<QByteArray> channels;
    QByteArray file;
};

// The command for the arguments after the program name, or nothing with *error set.
std::optional<Command> parse(const QList<QByteArray> &args, QString *error);

extern const char usage[];

} // namespace QCopArgs

#endif
