// SPDX-License-Identifier: MIT
// Any bytes as an ezx-exec command line, NUL between arguments: parsed, and what it
// parses to held against what the command promises.
#include "execargs.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

// A command to run takes its program and the program's arguments, unchanged, from
// the end of the command line, and only entries that are NAME=VALUE.
bool keepsItsPromises(const EzxExecArgs::Command &command, const QList<QByteArray> &argv)
{
    if (command.action != EzxExecArgs::Command::Run)
        return true;
    for (const QByteArray &entry : command.env) {
        if (entry.indexOf('=') <= 0)
            return false;
    }
    const QList<QByteArray> tail = QList<QByteArray>{command.program} + command.args;
    return argv.size() > tail.size() && argv.mid(argv.size() - tail.size()) == tail;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QList<QByteArray> argv{"ezx-exec"};
    if (!bytes.isEmpty())
        argv += bytes.split('\0');
    QList<QByteArray> strings = argv;
    QList<char *> pointers;
    for (QByteArray &string : strings)
        pointers.append(string.data());
    pointers.append(nullptr);
    QByteArray error;
    const std::optional<EzxExecArgs::Command> command =
        EzxExecArgs::parse(int(strings.size()), pointers.data(), &error);
    if (command ? !keepsItsPromises(*command, argv) : error.isEmpty())
        std::abort();
    if (strings != argv) // getopt() must not have reordered the arguments
        std::abort();
    return 0;
}
