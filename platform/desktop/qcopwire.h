// SPDX-License-Identifier: MIT
// QCopWire: how QCop travels on the D-Bus session bus (names, match rules), for tools and foreign peers.
// Use: QCopWire::registrationName("EZX/System") is "org.qcop.Channel.cEZX_2fSystem".
#ifndef QCOPWIRE_H
#define QCOPWIRE_H

#include "qcopspoolrecord.h"

#include <QByteArray>

#include <optional>

// How QCop travels on the D-Bus session bus, so that any D-Bus peer can take part:
// every message is one broadcast signal, and a channel is registered while the bus
// name standing for it has an owner. Channels and message signatures are 8-bit
// (Latin-1) text; on the bus they are D-Bus strings, the same characters in UTF-8.
namespace QCopWire {

inline constexpr char path[] = "/org/qcop/Channel";
inline constexpr char interface[] = "org.qcop.Channel";
inline constexpr char member[] = "Message";
// Channel, message signature, data block.
inline constexpr char signature[] = "ssay";
inline constexpr char namePrefix[] = "org.qcop.Channel.c";
// The bus refuses longer names, and longer match rules.
inline constexpr int maxBusNameLength = 255;
inline constexpr int maxMatchRuleLength = 1024;
// What the bus carries at most: an array (the data block, defined with the spool
// records that hold one), and a whole message.
inline constexpr qint64 MaxArrayBytes = QCopSpool::maxDataBytes;
inline constexpr qint64 MaxMessageBytes = qint64(128) << 20;

// The bus name of the channel's registration: every byte outside A-Z, a-z and 0-9
// written as "_" and two lowercase hex digits, so that the mapping is one-to-one.
QByteArray registrationName(const QByteArray &channel);
// Whether that name fits the bus's limit.
bool canRegister(const QByteArray &channel);
// The channel a registration name stands for; nothing for any other bus name.
std::optional<QByteArray> channelOf(const QByteArray &name);

// Latin-1 text as the UTF-8 of a D-Bus string; nothing for text holding a NUL byte,
// which cannot travel in one.
std::optional<QByteArray> toBusString(const QByteArray &latin1);
// A D-Bus string back as Latin-1; nothing when it holds a character beyond U+00FF,
// which no channel or signature can hold.
std::optional<QByteArray> fromBusString(const char *utf8);

// The rule that brings this process the messages of one channel, its value quoted
// as match rules require ('\'' for an apostrophe); nothing for a channel that has
// no bus form.
std::optional<QByteArray> matchRule(const QByteArray &channel);
// The rule for every QCop message, whatever its channel.
QByteArray matchRuleForAll();

} // namespace QCopWire

#endif
