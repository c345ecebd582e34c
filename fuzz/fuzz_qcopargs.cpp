// SPDX-License-Identifier: MIT
// Any bytes as a qcop command line, NUL between arguments: parsed, and a message it
// would send printed as a line and read back, which must give the same line, and the
// same bytes where every argument was typed (raw: data may hold a null string, which
// prints as the empty one).
#include "qcopargs.h"
#include "qcopcommand.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<QByteArray> args = bytes.isEmpty() ? QList<QByteArray>() : bytes.split('\0');
    QString error;
    const std::optional<QCopCommand::Command> command = QCopCommand::parse(args, &error);
    if (!command || command->verb != QCopCommand::Command::Send)
        return 0;
    const QString line = QCopArgs::line(command->channel, command->message, command->data);
    const std::optional<QCopArgs::Message> back = QCopArgs::parseLine(line.toUtf8(), &error);
    if (!back || QCopArgs::line(back->channel, back->message, back->data) != line)
        std::abort();
    const bool typed = std::none_of(args.begin(), args.end(), [](const QByteArray &arg) { return arg.startsWith("raw:"); });
    if (back->channel != command->channel || back->message != command->message || (typed && back->data != command->data))
        std::abort();
    return 0;
}
