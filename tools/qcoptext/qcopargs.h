// SPDX-License-Identifier: MIT
#ifndef QCOPARGS_H
#define QCOPARGS_H

#include "qcopquote.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdio>
#include <optional>

// QCop messages as text: typed arguments (SPELLING:VALUE, see qcoptypes.h) made into
// a data block, and a message written as one line that reads back to it:
//
//   CHANNEL SIGNATURE ARG...
//
// the channel and the signature bare where they can be (qcopquote.h), quoted
// otherwise; the arguments decoded by the signature's types; a block that does not
// fit them shown whole as raw:HEX, never as values it does not hold.
namespace QCopArgs {

using Sink = QCopQuote::Sink;

// The data block for the arguments, in order; nothing, with *error naming the
// argument, when one is not a value of its type.
std::optional<QByteArray> encode(const QList<QByteArray> &args, QString *error);
// The same, checked against the signature: as many arguments as it names, each of
// the type it names (raw: data must make, with the others, a block that the
// signature describes).
std::optional<QByteArray> encodeFor(const QByteArray &message, const QList<QByteArray> &args, QString *error);

// The arguments as text, or raw:HEX for a block the signature does not describe.
QString describe(const QByteArray &message, const QByteArray &data);
// The arguments as a JSON array of {"type","value"}, or null with the block as
// "raw" beside it: writes "args":...
void writeJsonArgs(const Sink &out, const QByteArray &message, const QByteArray &data);

// The whole line, written as it is made: a large block is never spelled out whole in
// memory.
void writeLine(const Sink &out, const QByteArray &channel, const QByteArray &message, const QByteArray &data);
QString line(const QByteArray &channel, const QByteArray &message, const QByteArray &data);
// The line and its end on the file, flushed.
void print(std::FILE *file, const QByteArray &channel, const QByteArray &message, const QByteArray &data);

// A line read back.
struct Message
{
    QByteArray channel;
    QByteArray message;
    QByteArray data;
};
std::optional<Message> parseLine(QByteArrayView line, QString *error);

} // namespace QCopArgs

#endif
