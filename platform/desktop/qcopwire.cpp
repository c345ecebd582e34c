// SPDX-License-Identifier: MIT
#include "qcopwire.h"

#include <cstring>

namespace QCopWire {

namespace {

bool isPlain(uchar byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9');
}

// arg0: the quoted value the first argument must have, or null for any.
QByteArray ruleFor(const QByteArray &arg0)
{
    QByteArray rule = QByteArrayLiteral("type='signal',path='") + path + "',interface='" + interface
                      + "',member='" + member + '\'';
    if (!arg0.isNull())
        rule += ",arg0=" + arg0;
    return rule;
}

} // namespace

QByteArray registrationName(const QByteArray &channel)
{
    // Written in place into room for the worst case: a scan asks once per process.
    static const char hex[] = "0123456789abcdef";
    const qsizetype prefix = qsizetype(sizeof namePrefix - 1);
    QByteArray name(prefix + channel.size() * 3, Qt::Uninitialized);
    char *out = name.data();
    std::memcpy(out, namePrefix, size_t(prefix));
    out += prefix;
    for (const char c : channel) {
        const uchar byte = uchar(c);
        if (isPlain(byte)) {
            *out++ = c;
        } else {
            *out++ = '_';
            *out++ = hex[byte >> 4];
            *out++ = hex[byte & 0xf];
        }
    }
    name.truncate(out - name.constData());
    return name;
}

bool canRegister(const QByteArray &channel)
{
    qsizetype length = qsizetype(sizeof namePrefix - 1);
    for (const char c : channel)
        length += isPlain(uchar(c)) ? 1 : 3;
    return length <= maxBusNameLength;
}

std::optional<QByteArray> channelOf(const QByteArray &name)
{
    if (!name.startsWith(namePrefix))
        return std::nullopt;
    QByteArray channel;
    channel.reserve(name.size());
    for (qsizetype i = qsizetype(sizeof namePrefix - 1); i < name.size(); ++i) {
        const uchar byte = uchar(name.at(i));
        if (isPlain(byte)) {
            channel += char(byte);
            continue;
        }
        // Only an escape in the form registrationName() writes maps back to one channel.
        const QByteArray hex = name.mid(i + 1, 2);
        bool ok = false;
        const uint value = hex.toUInt(&ok, 16);
        if (byte != '_' || hex.size() != 2 || !ok || hex != hex.toLower() || isPlain(uchar(value)))
            return std::nullopt;
        channel += char(value);
        i += 2;
    }
    return channel;
}

std::optional<QByteArray> toBusString(const QByteArray &latin1)
{
    if (latin1.contains('\0'))
        return std::nullopt;
    QByteArray utf8;
    utf8.reserve(latin1.size() * 2);
    for (const char c : latin1) {
        const uchar byte = uchar(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            utf8 += char(0xc0 | (byte >> 6));
            utf8 += char(0x80 | (byte & 0x3f));
        }
    }
    return utf8;
}

std::optional<QByteArray> fromBusString(const char *utf8)
{
    // The bus has already checked that it is well-formed UTF-8.
    QByteArray latin1;
    latin1.reserve(qsizetype(std::strlen(utf8)));
    for (const uchar *p = reinterpret_cast<const uchar *>(utf8); *p; ++p) {
        if (*p < 0x80) {
            latin1 += char(*p);
        } else if ((*p == 0xc2 || *p == 0xc3) && (p[1] & 0xc0) == 0x80) {
            latin1 += char(((*p & 0x03) << 6) | (p[1] & 0x3f));
            ++p;
        } else {
            return std::nullopt;
        }
    }
    return latin1;
}

std::optional<QByteArray> matchRule(const QByteArray &channel)
{
    std::optional<QByteArray> value = toBusString(channel);
    if (!value)
        return std::nullopt;
    // Inside quotes nothing is special but the closing quote: an apostrophe ends the
    // quoted part, stands escaped on its own, and a new quoted part begins.
    value->replace('\'', "'\\''");
    return ruleFor('\'' + *value + '\'');
}

QByteArray matchRuleForAll()
{
    return ruleFor(QByteArray());
}

} // namespace QCopWire
