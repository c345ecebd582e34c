#ifndef QCOPARGS_H
#define QCOPARGS_H

#include <QByteArray>
#include <QStringList>

#include <cstdio>
#include <functional>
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

// Receives text a piece at a time.
using Sink = std::function<void(const char *bytes, qsizetype size)>;
// The same line, written as it is made: a large block is never spelled out whole in
// memory.
void writeLine(const Sink &out, const QByteArray &channel, const QByteArray &message, const QByteArray &data);
// The line and its end on the file, flushed.
void print(std::FILE *file, const QByteArray &channel, const QByteArray &message, const QByteArray &data);

// One qcop command line, taken apart.
struct Command
{
    enum Verb { Send, Listen, Registered, Spool, Help, Version };
    Verb verb = Send;
    bool queued = false;
    bool take = false; // spool: empty the file once its records are printed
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
