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

struct Command
{
    enum Verb { Send, Listen, Registered, Monitor, Channels, Spool, Help, Version };
    Verb verb = Send;
    bool queued = false; // send: through ZMsg
    bool raw = false;    // send: the arguments unchecked against the signature
    bool json = false;   // monitor, channels: one JSON object a line
    bool take = false;   // spool: empty the file once its records are printed
    QByteArray channel;
    QByteArray message;
    QByteArray data;
    QList<QByteArray> channels; // listen: channels; monitor: patterns
    QByteArray file;            // spool: empty for every spool file
};

// The command for the arguments after the program name, or nothing with *error set.
std::optional<Command> parse(const QList<QByteArray> &args, QString *error);

// The text of --help, built from the argument table.
QByteArray usage();

} // namespace QCopCommand

#endif
