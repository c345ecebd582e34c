// SPDX-License-Identifier: MIT
// qcop-peer: a QCop peer written from the wire contract alone, on libdbus, sharing
// no code with the library under test. Commands on standard input, one a line;
// channels, signatures and data in hex so that any byte can be given:
//
//   listen CHANNEL            add the match rule for CHANNEL       -> ok | error TEXT
//   listen-all                add the rule for every QCop message  -> ok | error TEXT
//   register CHANNEL          RequestName, flags 0                 -> ok CODE | error TEXT
//   release CHANNEL           ReleaseName                          -> ok CODE | error TEXT
//   has CHANNEL               NameHasOwner                         -> yes | no | error TEXT
//   name CHANNEL              the registration name, as this peer spells it -> name NAME
//   send CHANNEL MESSAGE DATA emit the signal                      -> ok | error TEXT
//
// Each message that arrives on a channel it listens on: "got CHANNEL MESSAGE DATA".
// It says "ready" once connected, and ends when standard input does.
#include <dbus/dbus.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

DBusConnection *bus = nullptr;

std::string toHex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 0xf];
    }
    return hex;
}

std::string fromHex(const std::string &hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Latin-1 bytes as UTF-8, which is how the contract carries a channel in a D-Bus string.
std::string latin1ToUtf8(const std::string &latin1)
{
    std::string utf8;
    for (unsigned char c : latin1) {
        if (c < 0x80) {
            utf8 += char(c);
        } else {
            utf8 += char(0xc0 | (c >> 6));
            utf8 += char(0x80 | (c & 0x3f));
        }
    }
    return utf8;
}

std::string utf8ToLatin1(const char *utf8)
{
    std::string latin1;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(utf8); *p; ++p) {
        if (*p < 0x80) {
            latin1 += char(*p);
        } else {
            latin1 += char(((p[0] & 0x1f) << 6) | (p[1] & 0x3f));
            ++p;
        }
    }
    return latin1;
}

std::string registrationName(const std::string &channel)
{
    std::string name = "org.qcop.Channel.c";
    char escaped[4];
    for (unsigned char c : channel) {
        if (std::isalnum(c) && c < 0x80) {
            name += char(c);
        } else {
            std::snprintf(escaped, sizeof escaped, "_%02x", c);
            name += escaped;
        }
    }
    return name;
}

const char kRuleForAll[] = "type='signal',path='/org/qcop/Channel',interface='org.qcop.Channel',member='Message'";

std::string matchRule(const std::string &channel)
{
    std::string quoted;
    for (char c : latin1ToUtf8(channel))
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return std::string(kRuleForAll) + ",arg0='" + quoted + "'";
}

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

DBusHandlerResult onMessage(DBusConnection *, DBusMessage *message, void *)
{
    if (!dbus_message_is_signal(message, "org.qcop.Channel", "Message")
        || std::strcmp(dbus_message_get_path(message) ?: "", "/org/qcop/Channel") != 0)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char *channel = nullptr;
    const char *signature = nullptr;
    const char *data = nullptr;
    int size = 0;
    if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &channel, DBUS_TYPE_STRING, &signature,
                              DBUS_TYPE_ARRAY, DBUS_TYPE_BYTE, &data, &size, DBUS_TYPE_INVALID))
        say("got " + toHex(utf8ToLatin1(channel)) + ' ' + toHex(utf8ToLatin1(signature)) + ' '
            + toHex(std::string(data, size_t(size))));
    return DBUS_HANDLER_RESULT_HANDLED;
}

// A call to the bus itself, waited for; the reply's one uint32 or boolean, or -1.
long callBus(const char *method, const std::string &name, bool withFlags, std::string *error)
{
    DBusMessage *call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", method);
    const char *arg = name.c_str();
    const dbus_uint32_t flags = 0;
    if (withFlags)
        dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID);
    else
        dbus_message_append_args(call, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID);
    DBusError e;
    dbus_error_init(&e);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(bus, call, 5000, &e);
    dbus_message_unref(call);
    long result = -1;
    if (!reply) {
        *error = e.message ? e.message : "no reply";
        dbus_error_free(&e);
        return -1;
    }
    DBusMessageIter it;
    if (dbus_message_iter_init(reply, &it)) {
        if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) {
            dbus_uint32_t u = 0;
            dbus_message_iter_get_basic(&it, &u);
            result = long(u);
        } else if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t b = false;
            dbus_message_iter_get_basic(&it, &b);
            result = b ? 1 : 0;
        }
    }
    dbus_message_unref(reply);
    return result;
}

void handle(const std::vector<std::string> &words)
{
    const std::string &verb = words.at(0);
    const std::string channel = words.size() > 1 ? fromHex(words[1]) : std::string();
    std::string error;
    if (verb == "listen" || verb == "listen-all") {
        DBusError e;
        dbus_error_init(&e);
        dbus_bus_add_match(bus, verb == "listen" ? matchRule(channel).c_str() : kRuleForAll, &e);
        say(dbus_error_is_set(&e) ? std::string("error ") + e.message : "ok");
        dbus_error_free(&e);
    } else if (verb == "register" || verb == "release") {
        const long code = callBus(verb == "register" ? "RequestName" : "ReleaseName", registrationName(channel),
                                  verb == "register", &error);
        say(code < 0 ? "error " + error : "ok " + std::to_string(code));
    } else if (verb == "has") {
        const long owned = callBus("NameHasOwner", registrationName(channel), false, &error);
        say(owned < 0 ? "error " + error : owned ? "yes" : "no");
    } else if (verb == "name") {
        say("name " + registrationName(channel));
    } else if (verb == "send" && words.size() == 4) {
        DBusMessage *signal = dbus_message_new_signal("/org/qcop/Channel", "org.qcop.Channel", "Message");
        const std::string utf8Channel = latin1ToUtf8(channel);
        const std::string utf8Message = latin1ToUtf8(fromHex(words[2]));
        const std::string data = fromHex(words[3]);
        const char *c = utf8Channel.c_str();
        const char *m = utf8Message.c_str();
        const char *d = data.data();
        const bool built = dbus_message_append_args(signal, DBUS_TYPE_STRING, &c, DBUS_TYPE_STRING, &m, DBUS_TYPE_ARRAY,
                                                    DBUS_TYPE_BYTE, &d, int(data.size()), DBUS_TYPE_INVALID);
        const bool sent = built && dbus_connection_send(bus, signal, nullptr);
        dbus_message_unref(signal);
        dbus_connection_flush(bus);
        say(sent ? "ok" : "error cannot send");
    } else {
        say("error unknown command");
    }
}

std::vector<std::string> split(const std::string &line)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at <= line.size()) {
        const size_t blank = line.find(' ', at);
        words.push_back(line.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
        if (blank == std::string::npos)
            break;
        at = blank + 1;
    }
    return words;
}

} // namespace

int main()
{
    DBusError e;
    dbus_error_init(&e);
    bus = dbus_bus_get_private(DBUS_BUS_SESSION, &e);
    if (!bus) {
        std::fprintf(stderr, "qcop-peer: %s\n", e.message);
        return 1;
    }
    dbus_connection_add_filter(bus, &onMessage, nullptr, nullptr);
    int busFd = -1;
    dbus_connection_get_unix_fd(bus, &busFd);
    say("ready");
    std::string pending;
    for (;;) {
        while (dbus_connection_dispatch(bus) == DBUS_DISPATCH_DATA_REMAINS) {
        }
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {busFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            dbus_connection_read_write(bus, 0);
        if (fds[0].revents) {
            char buffer[65536];
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0)
                return 0;
            pending.append(buffer, size_t(n));
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty())
                    handle(split(line));
            }
        }
    }
}
