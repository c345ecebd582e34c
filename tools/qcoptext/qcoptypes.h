// SPDX-License-Identifier: MIT
#ifndef QCOPTYPES_H
#define QCOPTYPES_H

#include "qcopquote.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

// The argument types qcop knows, one row each: how a value is spelled on a command
// line and in a printed line (SPELLING:VALUE), the type name a message signature
// gives it, and how it is written in, measured in and read out of a data block in
// the toolkit's big-endian data-stream encoding. Everything that sends, prints or
// checks arguments goes through this table.
namespace QCopTypes {

struct Type
{
    const char *spelling;  // "int"
    const char *signature; // "int"; null for raw, which stands for no one type
    const char *form;      // the value as the usage text shows it: "N"
    const char *what;      // a few words for the usage text
    // Appends the value's encoding; false, with *error saying why, when the text
    // is not one.
    bool (*encode)(QByteArrayView text, QByteArray *out, QString *error);
    // How many bytes the value at data[at] takes; nothing when the data cannot hold
    // one, so that a block is never read as something it is not.
    std::optional<qsizetype> (*measure)(QByteArrayView data, qsizetype at);
    // The value's text, from exactly the bytes measure() counted: as the command
    // line takes it back, and as a JSON value.
    void (*print)(const QCopQuote::Sink &out, QByteArrayView value);
    void (*json)(const QCopQuote::Sink &out, QByteArrayView value);
};

const QList<Type> &all();
const Type *bySpelling(QByteArrayView spelling);
const Type *bySignature(QByteArrayView name);
// Pre-encoded data: hex, as it is.
const Type &raw();

// The argument type names of a signature such as "f(int,QString)": nothing unless it
// has the form NAME(TYPE,...); the names as written, blanks trimmed.
std::optional<QList<QByteArray>> signatureTypes(QByteArrayView message);

// JSON string content for Unicode text and for Latin-1 text (the toolkit's 8-bit
// text: channels, signatures, QCString), quotes included: control characters, lone
// surrogates and what QCopQuote::isDeceptive() names as \uNNNN escapes.
void writeJsonString(const QCopQuote::Sink &out, const QString &text);
void writeJsonLatin1(const QCopQuote::Sink &out, QByteArrayView latin1);

} // namespace QCopTypes

#endif
