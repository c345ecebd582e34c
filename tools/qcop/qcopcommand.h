// SPDX-License-Identifier: MIT
#ifndef QCOPCOMMAND_H
#define QCOPCOMMAND_H

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// One qcop command line, taken apart; what each command does is in the usage text.
namespace QCopCommand {

// Exit statuses, as --help and the README list them.
enum Status {
    Ok = 0,
    Failed = 1,     // no usable session bus; a spool file that cannot be read, or is torn
    Usage = 2,
    Dropped = 3,    // a queued message neither sent nor spooled
    NotRegistered = 4,
};

// What spool FILE prints unless told: far more than a receiver's file holds, far less
// than a file planted to flood a terminal.
inline constexpr qint64 kDefaultMaxRecords = 1000;
inline constexpr qint64 kDefaultMaxBytes = qint64(4) << 20;

struct Command
{
    enum Verb { Send, Listen, Registered, Monitor, Channels, Spool, Help, Version };
    Verb verb = Send;
    bool queued = false; // send: through ZMsg
    bool raw = false;    // send: the arguments unchecked against the signature
    bool json = false;   // monitor, channels: one JSON object a line
    bool take = false;   // spool: empty the file once its records are printed
    // spool FILE: how much of it is printed, in records and in bytes of output.
    qint64 maxRecords = kDefaultMaxRecords;
    qint64 maxBytes = kDefaultMaxBytes;
    QByteArray channel;
    QByteArray message;
    QByteArray data;
    QList<QByteArray> channels; // listen: channels; monitor: patterns
    QByteArray file;            // spool: empty for every spool file
};

// The command for the arguments after the program name, or nothing with *error set.
// Options may stand anywhere, before or after the command's other words; a lone "--"
// ends them, so that what follows is taken as it is (a channel that starts with --).
std::optional<Command> parse(const QList<QByteArray> &args, QString *error);

// The text of --help, built from the argument table.
QByteArray usage();

} // namespace QCopCommand

#endif
