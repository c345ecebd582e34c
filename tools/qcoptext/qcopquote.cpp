// SPDX-License-Identifier: MIT
#include "qcopquote.h"

namespace QCopQuote {

namespace {

const char kDigits[] = "0123456789abcdef";

} // namespace

bool isDeceptive(char32_t c)
{
    if (c >= 0x80 && c <= 0x9f)
        return true;
    if (c < 0xa0)
        return false;
    switch (QChar::category(c)) {
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

namespace {

// The C escape of a control character or of a quoting character, else null.
const char *shortEscape(uchar c)
{
    switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: return nullptr;
    }
}

void writeByteEscape(const Sink &out, uchar c)
{
    if (const char *escape = shortEscape(c)) {
        out(escape, 2);
        return;
    }
    const char hex[4] = {'\\', 'x', kDigits[c >> 4], kDigits[c & 0xf]};
    out(hex, 4);
}

bool needsEscape(uchar c)
{
    return c < 0x20 || c == 0x7f || c == '"' || c == '\\';
}

// The length of the well-formed UTF-8 sequence at p (no overlong form, no surrogate,
// nothing past U+10FFFF), its character in *c; 0 when there is none.
int utf8Sequence(const uchar *p, qsizetype left, char32_t *c)
{
    const uchar lead = p[0];
    int length = 0;
    char32_t min = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2, min = 0x80, *c = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3, min = 0x800, *c = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4, min = 0x10000, *c = lead & 0x07;
    } else {
        return 0;
    }
    if (left < length)
        return 0;
    for (int i = 1; i < length; ++i) {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        *c = (*c << 6) | (p[i] & 0x3f);
    }
    if (*c < min || *c > 0x10ffff || (*c >= 0xd800 && *c <= 0xdfff))
        return 0;
    return length;
}

void writeQuotedContent(const Sink &out, QByteArrayView bytes)
{
    const uchar *p = reinterpret_cast<const uchar *>(bytes.data());
    const qsizetype size = bytes.size();
    qsizetype plain = 0; // start of the run not yet written
    for (qsizetype i = 0; i < size;) {
        int length = 1;
        bool escape = false;
        if (p[i] < 0x80) {
            escape = needsEscape(p[i]);
        } else {
            char32_t c = 0;
            length = utf8Sequence(p + i, size - i, &c);
            escape = length == 0 || isDeceptive(c);
            length = qMax(length, 1);
        }
        if (!escape) {
            i += length;
            continue;
        }
        out(bytes.data() + plain, i - plain);
        for (int k = 0; k < length; ++k)
            writeByteEscape(out, p[i + k]);
        i += length;
        plain = i;
    }
    out(bytes.data() + plain, size - plain);
}

void writeUnicodeEscape(const Sink &out, char16_t unit)
{
    const char hex[6] = {'\\', 'u', kDigits[unit >> 12], kDigits[(unit >> 8) & 0xf], kDigits[(unit >> 4) & 0xf],
                         kDigits[unit & 0xf]};
    out(hex, 6);
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The value of exactly digits hex digits at text[at], or -1.
long hexDigits(QByteArrayView text, qsizetype at, int digits)
{
    if (text.size() - at < digits)
        return -1;
    long value = 0;
    for (int i = 0; i < digits; ++i) {
        const int v = hexValue(text[at + i]);
        if (v < 0)
            return -1;
        value = value * 16 + v;
    }
    return value;
}

char shortUnescape(char c)
{
    switch (c) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 't': return '\t';
    case 'n': return '\n';
    case 'v': return '\v';
    case 'f': return '\f';
    case 'r': return '\r';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
    }
}

// Walks one quoted value, handing each literal run and each escape to the callbacks.
// False when text is not exactly one quoted value.
template<typename Literal, typename Byte, typename Unit>
bool walkQuoted(QByteArrayView text, Literal literal, Byte byte, Unit unit)
{
    if (text.size() < 2 || text.front() != '"' || text.back() != '"')
        return false;
    qsizetype plain = 1;
    const qsizetype end = text.size() - 1;
    for (qsizetype i = 1; i < end;) {
        if (text[i] == '"')
            return false;
        if (text[i] != '\\') {
            ++i;
            continue;
        }
        literal(text.sliced(plain, i - plain));
        if (i + 1 >= end)
            return false;
        const char kind = text[i + 1];
        if (const char c = shortUnescape(kind)) {
            byte(uchar(c));
            i += 2;
        } else if (kind == 'x' && hexDigits(text, i + 2, 2) >= 0 && i + 4 <= end) {
            byte(uchar(hexDigits(text, i + 2, 2)));
            i += 4;
        } else if (kind == 'u' && hexDigits(text, i + 2, 4) >= 0 && i + 6 <= end) {
            if (!unit(char16_t(hexDigits(text, i + 2, 4))))
                return false;
            i += 6;
        } else {
            return false;
        }
        plain = i;
    }
    literal(text.sliced(plain, end - plain));
    return true;
}

QByteArray collect(const std::function<void(const Sink &)> &write)
{
    QByteArray text;
    write([&text](const char *bytes, qsizetype size) { text.append(bytes, size); });
    return text;
}

} // namespace

void writeQuoted(const Sink &out, QByteArrayView bytes)
{
    out("\"", 1);
    writeQuotedContent(out, bytes);
    out("\"", 1);
}

void writeToken(const Sink &out, QByteArrayView bytes)
{
    bool bare = !bytes.isEmpty();
    for (const char c : bytes)
        bare = bare && uchar(c) > 0x20 && uchar(c) < 0x7f && c != '"' && c != '\\';
    if (bare)
        out(bytes.data(), bytes.size());
    else
        writeQuoted(out, bytes);
}

void writeQuoted(const Sink &out, const QString &text)
{
    out("\"", 1);
    const char16_t *units = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype size = text.size();
    qsizetype plain = 0;
    const auto flush = [&](qsizetype upTo) {
        if (upTo > plain) {
            const QByteArray utf8 = QStringView(units + plain, upTo - plain).toUtf8();
            out(utf8.constData(), utf8.size());
        }
    };
    for (qsizetype i = 0; i < size;) {
        const char16_t u = units[i];
        const bool pair = QChar::isHighSurrogate(u) && i + 1 < size && QChar::isLowSurrogate(units[i + 1]);
        const int length = pair ? 2 : 1;
        const char32_t c = pair ? QChar::surrogateToUcs4(u, units[i + 1]) : char32_t(u);
        const bool escape = (!pair && QChar::isSurrogate(u)) || (c < 0x80 ? needsEscape(uchar(c)) : isDeceptive(c));
        if (!escape) {
            i += length;
            continue;
        }
        flush(i);
        if (c < 0x80)
            writeByteEscape(out, uchar(c));
        for (int k = 0; c >= 0x80 && k < length; ++k)
            writeUnicodeEscape(out, units[i + k]);
        i += length;
        plain = i;
    }
    flush(size);
    out("\"", 1);
}

void writeHex(const Sink &out, QByteArrayView bytes)
{
    char piece[8192];
    for (qsizetype done = 0; done < bytes.size();) {
        const qsizetype n = qMin<qsizetype>(qsizetype(sizeof piece / 2), bytes.size() - done);
        for (qsizetype i = 0; i < n; ++i) {
            const uchar byte = uchar(bytes[done + i]);
            piece[2 * i] = kDigits[byte >> 4];
            piece[2 * i + 1] = kDigits[byte & 0xf];
        }
        out(piece, 2 * n);
        done += n;
    }
}

QByteArray quoted(QByteArrayView bytes)
{
    return collect([&](const Sink &out) { writeQuoted(out, bytes); });
}

QByteArray token(QByteArrayView bytes)
{
    return collect([&](const Sink &out) { writeToken(out, bytes); });
}

QByteArray quoted(const QString &text)
{
    return collect([&](const Sink &out) { writeQuoted(out, text); });
}

std::optional<qsizetype> quotedEnd(QByteArrayView text, qsizetype at)
{
    if (at >= text.size() || text[at] != '"')
        return std::nullopt;
    for (qsizetype i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::nullopt;
}

std::optional<QByteArray> unquoteBytes(QByteArrayView text)
{
    QByteArray bytes;
    const bool ok = walkQuoted(
        text, [&](QByteArrayView run) { bytes.append(run); }, [&](uchar c) { bytes.append(char(c)); },
        [](char16_t) { return false; });
    return ok ? std::optional<QByteArray>(bytes) : std::nullopt;
}

std::optional<QByteArray> untoken(QByteArrayView text)
{
    if (!text.isEmpty() && text.front() == '"')
        return unquoteBytes(text);
    if (text.isEmpty() || text.contains(' ') || text.contains('\\'))
        return std::nullopt;
    return text.toByteArray();
}

std::optional<QString> unquoteText(QByteArrayView text)
{
    QString result;
    bool utf8 = true;
    const bool ok = walkQuoted(
        text,
        [&](QByteArrayView run) {
            const QString part = QString::fromUtf8(run);
            // Malformed UTF-8 would come back as U+FFFD: a different text.
            utf8 = utf8 && part.toUtf8() == run;
            result += part;
        },
        [&](uchar c) {
            utf8 = utf8 && c < 0x80;
            result += QChar(c);
        },
        [&](char16_t u) {
            result += QChar(u);
            return true;
        });
    return ok && utf8 ? std::optional<QString>(result) : std::nullopt;
}

std::optional<QByteArray> fromHex(QByteArrayView hex)
{
    if (hex.size() % 2 != 0)
        return std::nullopt;
    QByteArray bytes(hex.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const long v = hexDigits(hex, 2 * i, 2);
        if (v < 0)
            return std::nullopt;
        bytes[i] = char(v);
    }
    return bytes;
}

} // namespace QCopQuote
