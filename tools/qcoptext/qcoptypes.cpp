// SPDX-License-Identifier: MIT
#include "qcoptypes.h"

#include <QLocale>
#include <QtEndian>

#include <cmath>

namespace QCopTypes {

using QCopQuote::Sink;

namespace {

constexpr quint32 kNull = 0xffffffffu; // the length of a null QString or QByteArray

// --- reading and writing the encoding ------------------------------------------

quint32 u32(QByteArrayView data, qsizetype at)
{
    return qFromBigEndian<quint32>(data.data() + at);
}

void putU32(QByteArray *out, quint32 value)
{
    char bytes[4];
    qToBigEndian(value, bytes);
    out->append(bytes, 4);
}

void write(const Sink &out, const QByteArray &text)
{
    out(text.constData(), text.size());
}

void write(const Sink &out, const char *text)
{
    out(text, qsizetype(std::strlen(text)));
}

std::optional<qsizetype> fixed(QByteArrayView data, qsizetype at, qsizetype size)
{
    return data.size() - at >= size ? std::optional<qsizetype>(size) : std::nullopt;
}

// A length-prefixed field: its whole size, or nothing.
std::optional<qsizetype> prefixed(QByteArrayView data, qsizetype at, bool nullable)
{
    if (data.size() - at < 4)
        return std::nullopt;
    const quint32 length = u32(data, at);
    if (nullable && length == kNull)
        return 4;
    if (qint64(length) > data.size() - at - 4)
        return std::nullopt;
    return 4 + qsizetype(length);
}

// --- numbers -------------------------------------------------------------------

// Decimal, or hex after 0x; a minus sign before either. Leading zeros stay decimal:
// 010 is ten, never eight.
std::optional<qint64> integer(QByteArrayView text, qint64 min, qint64 max)
{
    const bool negative = !text.isEmpty() && text.front() == '-';
    QByteArrayView digits = negative ? text.sliced(1) : text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.sliced(2);
    }
    if (digits.isEmpty() || digits.size() > 20)
        return std::nullopt;
    for (const char c : digits) {
        const bool decimal = c >= '0' && c <= '9';
        const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!decimal && !(base == 16 && hex))
            return std::nullopt;
    }
    bool ok = false;
    const qint64 magnitude = digits.toByteArray().toLongLong(&ok, base);
    if (!ok)
        return std::nullopt;
    const qint64 value = negative ? -magnitude : magnitude;
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

// Two integers around a separator ("3,4", "10x20").
std::optional<std::pair<qint64, qint64>> pairOf(QByteArrayView text, char separator, qint64 min, qint64 max)
{
    const qsizetype at = text.indexOf(separator);
    if (at < 0)
        return std::nullopt;
    const std::optional<qint64> a = integer(text.first(at), min, max);
    const std::optional<qint64> b = integer(text.sliced(at + 1), min, max);
    if (!a || !b)
        return std::nullopt;
    return std::make_pair(*a, *b);
}

bool encodeInt(QByteArrayView text, QByteArray *out, QString *error)
{
    const std::optional<qint64> value = integer(text, INT32_MIN, INT32_MAX);
    if (!value) {
        *error = QStringLiteral("not a 32-bit integer");
        return false;
    }
    putU32(out, quint32(qint32(*value)));
    return true;
}

void printInt(const Sink &out, QByteArrayView value)
{
    write(out, QByteArray::number(qint32(u32(value, 0))));
}

bool encodeUint(QByteArrayView text, QByteArray *out, QString *error)
{
    const std::optional<qint64> value = integer(text, 0, UINT32_MAX);
    if (!value) {
        *error = QStringLiteral("not an unsigned 32-bit integer");
        return false;
    }
    putU32(out, quint32(*value));
    return true;
}

void printUint(const Sink &out, QByteArrayView value)
{
    write(out, QByteArray::number(u32(value, 0)));
}

bool encodeBool(QByteArrayView text, QByteArray *out, QString *error)
{
    const bool yes = text == "true" || text == "1";
    if (!yes && text != "false" && text != "0") {
        *error = QStringLiteral("not true, false, 1 or 0");
        return false;
    }
    out->append(yes ? '\1' : '\0');
    return true;
}

// Any byte but 0 and 1 is no bool that the toolkit writes.
std::optional<qsizetype> measureBool(QByteArrayView data, qsizetype at)
{
    return data.size() > at && uchar(data[at]) <= 1 ? std::optional<qsizetype>(1) : std::nullopt;
}

void printBool(const Sink &out, QByteArrayView value)
{
    write(out, value[0] ? "true" : "false");
}

bool encodeDouble(QByteArrayView text, QByteArray *out, QString *error)
{
    bool ok = false;
    const double value = text.toByteArray().toDouble(&ok);
    if (!ok || text.isEmpty() || text.front() == ' ' || text.back() == ' ') {
        *error = QStringLiteral("not a number (nan and inf are)");
        return false;
    }
    char bytes[8];
    qToBigEndian(value, bytes);
    out->append(bytes, 8);
    return true;
}

double doubleOf(QByteArrayView value)
{
    return qFromBigEndian<double>(value.data());
}

void printDouble(const Sink &out, QByteArrayView value)
{
    // Qt writes negative zero as 0: a different value.
    const double v = doubleOf(value);
    write(out, v == 0 && std::signbit(v) ? QByteArray("-0") : QByteArray::number(v, 'g', QLocale::FloatingPointShortest));
}

void jsonDouble(const Sink &out, QByteArrayView value)
{
    // JSON has no NaN or infinity: they stand as the strings qcop prints.
    const double v = doubleOf(value);
    if (!std::isfinite(v))
        write(out, '"' + QByteArray::number(v) + '"');
    else
        printDouble(out, value);
}

// --- text ----------------------------------------------------------------------

// Command-line text: as it stands, or in the quoted form qcop prints.
std::optional<QString> textValue(QByteArrayView text)
{
    if (!text.isEmpty() && text.front() == '"')
        return QCopQuote::unquoteText(text);
    const QString value = QString::fromUtf8(text);
    return value.toUtf8() == text ? std::optional<QString>(value) : std::nullopt;
}

void putString(QByteArray *out, const QString &text)
{
    putU32(out, quint32(text.size() * 2));
    for (const QChar c : text) {
        char bytes[2];
        qToBigEndian(c.unicode(), bytes);
        out->append(bytes, 2);
    }
}

bool encodeString(QByteArrayView text, QByteArray *out, QString *error)
{
    const std::optional<QString> value = textValue(text);
    if (!value) {
        *error = QStringLiteral("neither UTF-8 text nor a well-formed quoted string");
        return false;
    }
    putString(out, *value);
    return true;
}

std::optional<qsizetype> measureString(QByteArrayView data, qsizetype at)
{
    const std::optional<qsizetype> size = prefixed(data, at, true);
    return size && *size % 2 == 0 ? size : std::nullopt;
}

QString stringOf(QByteArrayView value)
{
    if (u32(value, 0) == kNull)
        return QString();
    QString text(value.size() / 2 - 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i)
        text[i] = QChar(qFromBigEndian<quint16>(value.data() + 4 + 2 * i));
    return text;
}

void printString(const Sink &out, QByteArrayView value)
{
    QCopQuote::writeQuoted(out, stringOf(value));
}

void jsonString(const Sink &out, QByteArrayView value)
{
    writeJsonString(out, stringOf(value));
}

bool encodeCString(QByteArrayView text, QByteArray *out, QString *error)
{
    const std::optional<QByteArray> value =
        !text.isEmpty() && text.front() == '"' ? QCopQuote::unquoteBytes(text) : text.toByteArray();
    if (!value || value->contains('\0')) {
        *error = !value ? QStringLiteral("not a well-formed quoted string") : QStringLiteral("holds a NUL byte");
        return false;
    }
    putU32(out, quint32(value->size() + 1));
    out->append(*value);
    out->append('\0');
    return true;
}

// Its length counts the closing NUL, and nothing before it is one; 0 is a null string.
std::optional<qsizetype> measureCString(QByteArrayView data, qsizetype at)
{
    const std::optional<qsizetype> size = prefixed(data, at, false);
    if (!size || *size == 4)
        return size;
    const QByteArrayView text = data.sliced(at + 4, *size - 4);
    return text.back() == '\0' && !text.chopped(1).contains('\0') ? size : std::nullopt;
}

QByteArrayView cstringOf(QByteArrayView value)
{
    return value.size() == 4 ? QByteArrayView() : value.sliced(4).chopped(1);
}

void printCString(const Sink &out, QByteArrayView value)
{
    QCopQuote::writeQuoted(out, cstringOf(value));
}

void jsonCString(const Sink &out, QByteArrayView value)
{
    writeJsonLatin1(out, cstringOf(value));
}

bool encodeHex(QByteArrayView text, QByteArray *out, QString *error, bool prefix)
{
    const std::optional<QByteArray> bytes = QCopQuote::fromHex(text);
    if (!bytes) {
        *error = QStringLiteral("not an even run of hex digits");
        return false;
    }
    if (prefix)
        putU32(out, quint32(bytes->size()));
    out->append(*bytes);
    return true;
}

bool encodeBytes(QByteArrayView text, QByteArray *out, QString *error)
{
    return encodeHex(text, out, error, true);
}

std::optional<qsizetype> measureBytes(QByteArrayView data, qsizetype at)
{
    return prefixed(data, at, true);
}

void printBytes(const Sink &out, QByteArrayView value)
{
    if (u32(value, 0) != kNull)
        QCopQuote::writeHex(out, value.sliced(4));
}

void jsonBytes(const Sink &out, QByteArrayView value)
{
    out("\"", 1);
    printBytes(out, value);
    out("\"", 1);
}

// --- lists ---------------------------------------------------------------------

// The elements of a bare list, a,b: split at each comma, where \, is a comma within
// an element and \\ a backslash. Any other backslash, or an element that starts with
// a quote (the printed form's), is refused rather than guessed at.
std::optional<QList<QByteArray>> bareElements(QByteArrayView text)
{
    QList<QByteArray> elements{QByteArray()};
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ',') {
            elements.append(QByteArray());
        } else if (c != '\\') {
            if (c == '"' && elements.last().isEmpty())
                return std::nullopt;
            elements.last().append(c);
        } else if (i + 1 < text.size() && (text[i + 1] == ',' || text[i + 1] == '\\')) {
            elements.last().append(text[++i]);
        } else {
            return std::nullopt;
        }
    }
    return elements;
}

// "a,b" as it stands (see bareElements()), or the printed form "a","b"; empty for
// no element.
std::optional<QList<QString>> listValue(QByteArrayView text)
{
    QList<QString> items;
    if (text.isEmpty())
        return items;
    if (text.front() != '"') {
        const std::optional<QList<QByteArray>> elements = bareElements(text);
        if (!elements)
            return std::nullopt;
        for (const QByteArray &element : *elements) {
            const QString value = QString::fromUtf8(element);
            if (value.toUtf8() != element)
                return std::nullopt;
            items.append(value);
        }
        return items;
    }
    for (qsizetype at = 0;;) {
        const std::optional<qsizetype> end = QCopQuote::quotedEnd(text, at);
        const std::optional<QString> value = end ? QCopQuote::unquoteText(text.sliced(at, *end - at)) : std::nullopt;
        if (!value)
            return std::nullopt;
        items.append(*value);
        if (*end == text.size())
            return items;
        if (text[*end] != ',')
            return std::nullopt;
        at = *end + 1;
    }
}

bool encodeList(QByteArrayView text, QByteArray *out, QString *error)
{
    const std::optional<QList<QString>> items = listValue(text);
    if (!items) {
        *error = QStringLiteral("neither A,B,... in UTF-8 (\\, for a comma, \\\\ for a backslash) nor \"A\",\"B\",... quoted");
        return false;
    }
    putU32(out, quint32(items->size()));
    for (const QString &item : *items)
        putString(out, item);
    return true;
}

// Each element measured as a QString; the count can claim no more than the data holds.
template<typename Each>
std::optional<qsizetype> walkList(QByteArrayView data, qsizetype at, Each each)
{
    if (data.size() - at < 4)
        return std::nullopt;
    const quint32 count = u32(data, at);
    qsizetype size = 4;
    for (quint32 i = 0; i < count; ++i) {
        const std::optional<qsizetype> item = measureString(data, at + size);
        if (!item)
            return std::nullopt;
        each(i, data.sliced(at + size, *item));
        size += *item;
    }
    return size;
}

std::optional<qsizetype> measureList(QByteArrayView data, qsizetype at)
{
    return walkList(data, at, [](quint32, QByteArrayView) {});
}

void printList(const Sink &out, QByteArrayView value)
{
    walkList(value, 0, [&](quint32 i, QByteArrayView item) {
        if (i > 0)
            out(",", 1);
        printString(out, item);
    });
}

void jsonList(const Sink &out, QByteArrayView value)
{
    out("[", 1);
    walkList(value, 0, [&](quint32 i, QByteArrayView item) {
        if (i > 0)
            out(",", 1);
        jsonString(out, item);
    });
    out("]", 1);
}

// --- geometry ------------------------------------------------------------------

qint64 i32(QByteArrayView value, int index)
{
    return qint32(u32(value, 4 * index));
}

void putI32(QByteArray *out, qint64 value)
{
    putU32(out, quint32(qint32(value)));
}

bool encodePoint(QByteArrayView text, QByteArray *out, QString *error)
{
    const auto xy = pairOf(text, ',', INT32_MIN, INT32_MAX);
    if (!xy) {
        *error = QStringLiteral("not X,Y in 32-bit integers");
        return false;
    }
    putI32(out, xy->first);
    putI32(out, xy->second);
    return true;
}

std::optional<qsizetype> measure8(QByteArrayView data, qsizetype at)
{
    return fixed(data, at, 8);
}

void printPoint(const Sink &out, QByteArrayView value)
{
    write(out, QByteArray::number(i32(value, 0)) + ',' + QByteArray::number(i32(value, 1)));
}

void jsonPoint(const Sink &out, QByteArrayView value)
{
    write(out, "{\"x\":" + QByteArray::number(i32(value, 0)) + ",\"y\":" + QByteArray::number(i32(value, 1)) + '}');
}

bool encodeSize(QByteArrayView text, QByteArray *out, QString *error)
{
    const auto wh = pairOf(text, 'x', INT32_MIN, INT32_MAX);
    if (!wh) {
        *error = QStringLiteral("not WxH in 32-bit integers");
        return false;
    }
    putI32(out, wh->first);
    putI32(out, wh->second);
    return true;
}

void printSize(const Sink &out, QByteArrayView value)
{
    write(out, QByteArray::number(i32(value, 0)) + 'x' + QByteArray::number(i32(value, 1)));
}

void jsonSize(const Sink &out, QByteArrayView value)
{
    write(out, "{\"width\":" + QByteArray::number(i32(value, 0)) + ",\"height\":" + QByteArray::number(i32(value, 1))
                   + '}');
}

// On the wire: left, top, right, bottom, right and bottom inclusive.
bool encodeRect(QByteArrayView text, QByteArray *out, QString *error)
{
    const qsizetype comma = text.lastIndexOf(',');
    const auto xy = comma < 0 ? std::nullopt : pairOf(text.first(comma), ',', INT32_MIN, INT32_MAX);
    // Width and height reach one beyond the 32-bit range: a rectangle from INT32_MIN
    // to INT32_MAX is 2^32 wide.
    const auto wh = comma < 0 ? std::nullopt : pairOf(text.sliced(comma + 1), 'x', -(qint64(1) << 32), qint64(1) << 32);
    const auto fits = [](qint64 v) { return v >= INT32_MIN && v <= INT32_MAX; };
    if (!xy || !wh || !fits(xy->first + wh->first - 1) || !fits(xy->second + wh->second - 1)) {
        *error = QStringLiteral("not X,Y,WxH with its corners in 32-bit integers");
        return false;
    }
    putI32(out, xy->first);
    putI32(out, xy->second);
    putI32(out, xy->first + wh->first - 1);
    putI32(out, xy->second + wh->second - 1);
    return true;
}

std::optional<qsizetype> measure16(QByteArrayView data, qsizetype at)
{
    return fixed(data, at, 16);
}

void printRect(const Sink &out, QByteArrayView value)
{
    write(out, QByteArray::number(i32(value, 0)) + ',' + QByteArray::number(i32(value, 1)) + ','
                   + QByteArray::number(i32(value, 2) - i32(value, 0) + 1) + 'x'
                   + QByteArray::number(i32(value, 3) - i32(value, 1) + 1));
}

void jsonRect(const Sink &out, QByteArrayView value)
{
    write(out, "{\"x\":" + QByteArray::number(i32(value, 0)) + ",\"y\":" + QByteArray::number(i32(value, 1))
                   + ",\"width\":" + QByteArray::number(i32(value, 2) - i32(value, 0) + 1)
                   + ",\"height\":" + QByteArray::number(i32(value, 3) - i32(value, 1) + 1) + '}');
}

// --- raw -----------------------------------------------------------------------

bool encodeRaw(QByteArrayView text, QByteArray *out, QString *error)
{
    return encodeHex(text, out, error, false);
}

std::optional<qsizetype> measureRest(QByteArrayView data, qsizetype at)
{
    return data.size() - at;
}

void printHex(const Sink &out, QByteArrayView value)
{
    QCopQuote::writeHex(out, value);
}

void jsonHex(const Sink &out, QByteArrayView value)
{
    out("\"", 1);
    QCopQuote::writeHex(out, value);
    out("\"", 1);
}

std::optional<qsizetype> measure4(QByteArrayView data, qsizetype at)
{
    return fixed(data, at, 4);
}

const Type kRaw{"raw", nullptr, "HEX", "pre-encoded data, as it is", encodeRaw, measureRest, printHex, jsonHex};

void writeJsonEscape(const Sink &out, char16_t unit)
{
    static const char digits[] = "0123456789abcdef";
    const char escape[6] = {'\\', 'u', digits[unit >> 12], digits[(unit >> 8) & 0xf], digits[(unit >> 4) & 0xf],
                            digits[unit & 0xf]};
    out(escape, 6);
}

} // namespace

const QList<Type> &all()
{
    static const QList<Type> types{
        {"int", "int", "N", "32-bit integer; decimal, or hex as 0xNN", encodeInt, measure4, printInt, printInt},
        {"uint", "uint", "N", "unsigned 32-bit integer; decimal or 0xNN", encodeUint, measure4, printUint, printUint},
        {"bool", "bool", "true|false|1|0", "one byte, 0 or 1", encodeBool, measureBool, printBool, printBool},
        {"double", "double", "X", "64-bit floating point; nan, inf, -inf", encodeDouble, measure8, printDouble,
         jsonDouble},
        {"str", "QString", "TEXT", "Unicode text, from UTF-8", encodeString, measureString, printString, jsonString},
        {"cstr", "QCString", "TEXT", "8-bit text, bytes as they are, NUL-ended", encodeCString,
         measureCString, printCString, jsonCString},
        {"bytes", "QByteArray", "HEX", "a byte array", encodeBytes, measureBytes, printBytes, jsonBytes},
        {"strlist", "QStringList", "A,B,...", "a list of texts, none when empty; \\, \\\\ in one", encodeList,
         measureList, printList, jsonList},
        {"point", "QPoint", "X,Y", "a point", encodePoint, measure8, printPoint, jsonPoint},
        {"size", "QSize", "WxH", "a size", encodeSize, measure8, printSize, jsonSize},
        {"rect", "QRect", "X,Y,WxH", "a rectangle", encodeRect, measure16, printRect, jsonRect},
    };
    return types;
}

const Type &raw()
{
    return kRaw;
}

const Type *bySpelling(QByteArrayView spelling)
{
    if (spelling == kRaw.spelling)
        return &kRaw;
    for (const Type &type : all()) {
        if (spelling == type.spelling)
            return &type;
    }
    return nullptr;
}

const Type *bySignature(QByteArrayView name)
{
    for (const Type &type : all()) {
        if (name == type.signature)
            return &type;
    }
    return nullptr;
}

std::optional<QList<QByteArray>> signatureTypes(QByteArrayView message)
{
    const qsizetype open = message.indexOf('(');
    if (open <= 0 || !message.endsWith(')') || message.indexOf('(', open + 1) >= 0
        || message.indexOf(')') != message.size() - 1)
        return std::nullopt;
    QList<QByteArray> types;
    const QByteArray inside = message.sliced(open + 1, message.size() - open - 2).toByteArray();
    if (inside.trimmed().isEmpty())
        return types;
    for (const QByteArray &type : inside.split(','))
        types.append(type.trimmed());
    return types;
}

void writeJsonString(const Sink &out, const QString &text)
{
    out("\"", 1);
    qsizetype plain = 0;
    const auto flush = [&](qsizetype upTo) {
        const QByteArray utf8 = QStringView(text).sliced(plain, upTo - plain).toUtf8();
        out(utf8.constData(), utf8.size());
    };
    for (qsizetype i = 0; i < text.size();) {
        const char16_t u = text.at(i).unicode();
        const bool pair = QChar::isHighSurrogate(u) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate();
        const int length = pair ? 2 : 1;
        const char32_t c = pair ? QChar::surrogateToUcs4(u, text.at(i + 1).unicode()) : char32_t(u);
        const bool lone = !pair && QChar::isSurrogate(u);
        if (!lone && c >= 0x20 && c != '"' && c != '\\' && c != 0x7f && !QCopQuote::isDeceptive(c)) {
            i += length;
            continue;
        }
        flush(i);
        if (c == '"' || c == '\\') {
            const char escape[2] = {'\\', char(c)};
            out(escape, 2);
        } else {
            for (int k = 0; k < length; ++k)
                writeJsonEscape(out, text.at(i + k).unicode());
        }
        i += length;
        plain = i;
    }
    flush(text.size());
    out("\"", 1);
}

void writeJsonLatin1(const Sink &out, QByteArrayView latin1)
{
    writeJsonString(out, QString::fromLatin1(latin1));
}

} // namespace QCopTypes
