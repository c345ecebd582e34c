// SPDX-License-Identifier: MIT
#ifndef QCOPQUOTE_H
#define QCOPQUOTE_H

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

// Text as qcop and the example application print it, so that a line holds exactly
// one message and reads back to the bytes it shows. A quoted value stands between
// double quotes; inside, \\ and \" stand for themselves, control characters are
// C escapes (\n, \t, ... or \xNN with exactly two digits), bytes that are not UTF-8
// are \xNN, and characters that could move the cursor, turn the text around or hide
// in it (see isDeceptive()) are escaped too: as \uNNNN in Unicode text (a character
// beyond U+FFFF as its two surrogates), as the \xNN of their bytes in 8-bit text.
namespace QCopQuote {

// Valid text that acts on a terminal or on how a line reads: C1 controls, format
// characters (Unicode's category Cf: the bidirectional controls, zero-width
// characters, the byte order mark, the soft hyphen, tags) and the line and paragraph
// separators. Every printed form, JSON too, escapes them.
bool isDeceptive(char32_t c);

// Receives text a piece at a time.
using Sink = std::function<void(const char *bytes, qsizetype size)>;

// 8-bit text (a channel, a signature, a QCString), always quoted.
void writeQuoted(const Sink &out, QByteArrayView bytes);
// The same, bare where that cannot be misread: one or more printable ASCII
// characters other than blank, " and \.
void writeToken(const Sink &out, QByteArrayView bytes);
// Unicode text (a QString), always quoted; a lone surrogate is written \uNNNN.
void writeQuoted(const Sink &out, const QString &text);
// Lowercase hex digits, two a byte.
void writeHex(const Sink &out, QByteArrayView bytes);

QByteArray quoted(QByteArrayView bytes);
QByteArray token(QByteArrayView bytes);
QByteArray quoted(const QString &text);

// Where the quoted value that starts at text[at] ends (just past its closing quote),
// or nothing when it is not one.
std::optional<qsizetype> quotedEnd(QByteArrayView text, qsizetype at = 0);
// A quoted 8-bit value read back; nothing unless text is exactly one (\u is refused:
// 8-bit text is never written with it).
std::optional<QByteArray> unquoteBytes(QByteArrayView text);
// A token read back: quoted, or bare as it stands.
std::optional<QByteArray> untoken(QByteArrayView text);
// A quoted Unicode value read back; nothing unless text is exactly one, in UTF-8.
std::optional<QString> unquoteText(QByteArrayView text);
// Even runs of hex digits; nothing for anything else.
std::optional<QByteArray> fromHex(QByteArrayView hex);

} // namespace QCopQuote

#endif
