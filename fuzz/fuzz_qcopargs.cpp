// Any bytes as a qcop command line, NUL between arguments: parsed, and a message
// it would send decoded again by its own signature.
#include "qcopargs.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<QByteArray> args = bytes.isEmpty() ? QList<QByteArray>() : bytes.split('\0');
    QString error;
    const std::optional<QCopArgs::Command> command = QCopArgs::parse(args, &error);
    if (command && command->verb == QCopArgs::Command::Send)
        (void)QCopArgs::line(command->channel, command->message, command->data);
    return 0;
}
