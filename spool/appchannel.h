// SPDX-License-Identifier: MIT
// AppChannel: the names of application channels, "EZX/Application/<pid>" and "EZX/Application/<name>".
// Use: AppChannel::ofPid(::getpid()); AppChannel::ofName("kvm"); AppChannel::nameOf(channel).
#ifndef APPCHANNEL_H
#define APPCHANNEL_H

#include <QByteArray>
#include <QByteArrayView>

// The same names on every platform: the spool files serve them, the platform
// registers them, the launcher looks for them. Inline, so that naming a channel
// links no library.
namespace AppChannel {

// What every application channel begins with.
inline constexpr char prefix[] = "EZX/Application/";
// The length of prefix, without its NUL.
inline constexpr qsizetype prefixSize = qsizetype(sizeof prefix - 1);

// The channel of the application called name.
inline QByteArray ofName(QByteArrayView name)
{
    QByteArray channel;
    channel.reserve(prefixSize + name.size());
    return channel.append(prefix, prefixSize).append(name);
}

// The channel of the process pid, written over what *channel held: a scan of many
// processes builds them all in one buffer.
inline void setPid(QByteArray *channel, qint64 pid)
{
    char text[21];
    char *start = text + sizeof text;
    quint64 rest = pid < 0 ? 0 - quint64(pid) : quint64(pid);
    do {
        *--start = char('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (pid < 0)
        *--start = '-';
    channel->resize(0);
    channel->append(prefix, prefixSize).append(start, qsizetype(text + sizeof text - start));
}

// The channel of the process pid, "EZX/Application/" and the pid in decimal.
inline QByteArray ofPid(qint64 pid)
{
    QByteArray channel;
    setPid(&channel, pid);
    return channel;
}

// Whether the channel is an application's: it begins with prefix.
inline bool isApplicationChannel(QByteArrayView channel)
{
    return channel.startsWith(QByteArrayView(prefix, prefixSize));
}

// What follows the prefix; empty for a channel that is not an application's.
inline QByteArray nameOf(QByteArrayView channel)
{
    return isApplicationChannel(channel) ? channel.sliced(prefixSize).toByteArray() : QByteArray();
}

// A name of digits alone: the channel of a process, which no spool file serves.
inline bool isPidName(QByteArrayView name)
{
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// Whether the channel is a process's, "EZX/Application/" and digits alone.
inline bool isPidChannel(QByteArrayView channel)
{
    return isApplicationChannel(channel) && isPidName(channel.sliced(prefixSize));
}

} // namespace AppChannel

#endif
