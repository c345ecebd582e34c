// SPDX-License-Identifier: MIT
// bus-relay LISTEN BUS [--rate BYTES] [MEMBER@N[+|-|~]]...: passes every connection
// made to the Unix socket LISTEN on to the bus listening at the socket BUS, byte for
// byte, and hangs up on a client instead of passing on the Nth method call named
// MEMBER (counted over all connections); with "+" right after passing it on; with "-"
// it passes it on, then nothing more from the bus to that client, and hangs up on it
// a moment later; with "~" it hangs up on the caller's other connections (those of
// its process) instead, and passes the call on once the bus has had time to see them
// go. --rate passes at most BYTES a second to each client.
//
// Says "relaying" once it listens, then one line per method call a client makes,
// "CONNECTION MEMBER [ARG]" (ARG its first argument, when that is a string),
// "CONNECTION hung up at MEMBER" once it has, and "CONNECTION no bus" for a client it
// could not pass on, as the bus was not there. Ends when its standard input closes.
//
// Of D-Bus it knows the authentication's lines and a message's framing and header,
// no more.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// What waits to be written in either direction before the relay stops reading more.
constexpr size_t kBacklogBytes = 1 << 20;
// A rate is kept in slices of this length.
constexpr auto kSlice = std::chrono::milliseconds(10);
// "A moment": ample time for the bus and the client to handle what came before.
constexpr auto kMoment = std::chrono::milliseconds(200);
// Time for the bus to handle connections that ended, before it reads on.
constexpr useconds_t kBusSeesUsec = 50 * 1000;
// More than the bus carries: a stream that claims it is not D-Bus.
constexpr uint64_t kMaxMessageBytes = uint64_t(256) << 20;

using Clock = std::chrono::steady_clock;

struct Trigger
{
    std::string member;
    int nth = 0;
    char how = '\0'; // '+', '-', '~' as above
};

struct Link
{
    int id = 0;
    pid_t pid = 0;
    int client = -1;
    int bus = -1;
    bool authenticated = false;
    std::string fromClient; // not yet passed on: an incomplete line or message
    std::string toBus;
    std::string toClient;
    Clock::time_point nextSlice = Clock::now();
    size_t sliceLeft = 0;
    std::string mutedAt; // what it hangs up at, at hangUpAt; the bus is not heard meanwhile
    Clock::time_point hangUpAt;
};

std::vector<Trigger> g_triggers;
std::vector<std::unique_ptr<Link>> *g_links = nullptr;
std::map<std::string, int> g_seen;
size_t g_rate = 0;

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int connectTo(const char *path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

int listenAt(const char *path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    ::unlink(path);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0)
        return -1;
    return fd;
}

// --- a message's header ------------------------------------------------------

struct Header
{
    uint8_t type = 0;
    std::string member;
    std::string signature;
    size_t bodyAt = 0;
    size_t size = 0;
};

size_t align(size_t at, size_t to)
{
    return (at + to - 1) / to * to;
}

uint32_t u32(const std::string &bytes, size_t at, bool little)
{
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const uint32_t byte = uint8_t(bytes[at + size_t(little ? i : 3 - i)]);
        value |= byte << (8 * i);
    }
    return value;
}

// The framing of the message at the start of bytes, once its header is there;
// nothing while it is not, or for bytes that are no message (*bad).
std::optional<Header> headerOf(const std::string &bytes, bool *bad)
{
    if (bytes.size() < 16)
        return std::nullopt;
    const bool little = bytes[0] == 'l';
    if (!little && bytes[0] != 'B') {
        *bad = true;
        return std::nullopt;
    }
    const uint64_t fieldsEnd = 16 + uint64_t(u32(bytes, 12, little));
    Header header;
    header.type = uint8_t(bytes[1]);
    header.bodyAt = align(size_t(fieldsEnd), 8);
    header.size = header.bodyAt + u32(bytes, 4, little);
    if (header.size > kMaxMessageBytes) {
        *bad = true;
        return std::nullopt;
    }
    if (bytes.size() < fieldsEnd)
        return std::nullopt;
    // Each field a (code, variant) struct; only strings, paths, signatures and
    // numbers stand in a header.
    for (size_t at = 16; at < fieldsEnd;) {
        at = align(at, 8);
        if (at + 3 > fieldsEnd)
            break;
        const uint8_t code = uint8_t(bytes[at]);
        const size_t typeLength = uint8_t(bytes[at + 1]);
        const char type = typeLength > 0 ? bytes[at + 2] : '\0';
        at += 3 + typeLength;
        std::string text;
        if (type == 's' || type == 'o') {
            at = align(at, 4);
            if (at + 4 > fieldsEnd)
                break;
            const size_t length = u32(bytes, at, little);
            text = bytes.substr(at + 4, length);
            at += 4 + length + 1;
        } else if (type == 'g') {
            const size_t length = uint8_t(bytes[at]);
            text = bytes.substr(at + 1, length);
            at += 1 + length + 1;
        } else if (type == 'u') {
            at = align(at, 4) + 4;
        } else {
            break;
        }
        if (code == 3)
            header.member = text;
        else if (code == 8)
            header.signature = text;
    }
    return header;
}

// --- passing bytes on ----------------------------------------------------------

void hangUp(Link &link)
{
    if (link.client >= 0)
        ::close(link.client);
    if (link.bus >= 0)
        ::close(link.bus);
    link.client = link.bus = -1;
}

const Trigger *triggered(const std::string &member)
{
    const int count = ++g_seen[member];
    const auto found = std::find_if(g_triggers.begin(), g_triggers.end(),
                                    [&](const Trigger &t) { return t.member == member && t.nth == count; });
    return found == g_triggers.end() ? nullptr : &*found;
}

// Everything left, for a side whose peer has ended: within a second.
void writeAll(int fd, std::string *from)
{
    pollfd out{fd, POLLOUT, 0};
    while (fd >= 0 && !from->empty() && ::poll(&out, 1, 1000) > 0) {
        const ssize_t put = ::send(fd, from->data(), from->size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && errno != EAGAIN && errno != EINTR)
            return;
        from->erase(0, size_t(std::max<ssize_t>(put, 0)));
    }
}

// Passes on what is complete of what the client wrote; false once it hung up on it.
bool passFromClient(Link &link)
{
    while (!link.authenticated) {
        const size_t end = link.fromClient.find("\r\n");
        if (end == std::string::npos)
            return true;
        std::string line = link.fromClient.substr(0, end);
        link.toBus += link.fromClient.substr(0, end + 2);
        link.fromClient.erase(0, end + 2);
        line.erase(0, line.find_first_not_of('\0'));
        link.authenticated = line == "BEGIN";
    }
    for (;;) {
        bool bad = false;
        const std::optional<Header> header = headerOf(link.fromClient, &bad);
        if (bad) {
            hangUp(link);
            return false;
        }
        if (!header || link.fromClient.size() < header->size)
            return true;
        if (header->type == 1 && !header->member.empty()) {
            std::string line = std::to_string(link.id) + ' ' + header->member;
            if (!header->signature.empty() && header->signature[0] == 's' && header->bodyAt + 4 <= header->size)
                line += ' ' + link.fromClient.substr(header->bodyAt + 4, u32(link.fromClient, header->bodyAt,
                                                                              link.fromClient[0] == 'l'));
            say(line);
            const Trigger *trigger = triggered(header->member);
            if (trigger && trigger->how == '~') {
                for (const auto &other : *g_links) {
                    if (other.get() != &link && other->pid == link.pid && other->client >= 0) {
                        hangUp(*other);
                        say(std::to_string(other->id) + " hung up at " + header->member + " of " + std::to_string(link.id));
                    }
                }
                ::usleep(kBusSeesUsec);
            } else if (trigger && trigger->how == '-') {
                link.mutedAt = header->member;
                link.hangUpAt = Clock::now() + kMoment;
            } else if (trigger) {
                if (trigger->how == '+') {
                    link.toBus.append(link.fromClient, 0, header->size);
                    writeAll(link.bus, &link.toBus);
                }
                hangUp(link);
                say(std::to_string(link.id) + " hung up at " + header->member);
                return false;
            }
        }
        link.toBus.append(link.fromClient, 0, header->size);
        link.fromClient.erase(0, header->size);
    }
}

// Reads what fd has into *into; false at its end or on an error.
bool readInto(int fd, std::string *into)
{
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        into->append(buffer, size_t(got));
        return true;
    }
    return got < 0 && (errno == EAGAIN || errno == EINTR);
}

bool writeFrom(int fd, std::string *from, size_t most)
{
    const ssize_t put = ::send(fd, from->data(), std::min(most, from->size()), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (put > 0) {
        from->erase(0, size_t(put));
        return true;
    }
    return put < 0 && (errno == EAGAIN || errno == EINTR);
}

// What may go to the client now under the rate; refills a slice's worth each slice.
size_t allowance(Link &link, Clock::time_point now)
{
    if (g_rate == 0)
        return link.toClient.size();
    if (now >= link.nextSlice) {
        link.sliceLeft = std::max<size_t>(1, g_rate * size_t(kSlice.count()) / 1000);
        link.nextSlice = now + kSlice;
    }
    return link.sliceLeft;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rate" && i + 1 < argc) {
            g_rate = size_t(std::strtoull(argv[++i], nullptr, 10));
            continue;
        }
        const size_t at = arg.find('@');
        if (at == std::string::npos)
            return 2;
        const char how = std::strchr("+-~", arg.back()) ? arg.back() : '\0';
        g_triggers.push_back({arg.substr(0, at), std::atoi(arg.c_str() + at + 1), how});
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int server = listenAt(argv[1]);
    if (server < 0) {
        std::perror("bus-relay: listen");
        return 1;
    }
    say("relaying");
    std::vector<std::unique_ptr<Link>> links;
    g_links = &links;
    int nextId = 0;
    for (;;) {
        const Clock::time_point now = Clock::now();
        std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}, {server, POLLIN, 0}};
        int timeoutMs = -1;
        for (const auto &link : links) {
            if (!link->mutedAt.empty() && now >= link->hangUpAt) {
                hangUp(*link);
                say(std::to_string(link->id) + " hung up at " + link->mutedAt);
            }
            if (!link->mutedAt.empty())
                timeoutMs = 10;
            const bool sendNow = !link->toClient.empty() && allowance(*link, now) > 0;
            if (!link->toClient.empty() && !sendNow)
                timeoutMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(link->nextSlice - now).count()) + 1;
            fds.push_back({link->client, short((link->toBus.size() < kBacklogBytes ? POLLIN : 0) | (sendNow ? POLLOUT : 0)), 0});
            fds.push_back({link->bus, short((link->toClient.size() < kBacklogBytes && link->mutedAt.empty() ? POLLIN : 0)
                                            | (link->toBus.empty() ? 0 : POLLOUT)), 0});
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR)
            return 1;
        if (fds[0].revents)
            return 0;
        if (fds[1].revents & POLLIN) {
            const int client = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
            const int bus = client >= 0 ? connectTo(argv[2]) : -1;
            if (bus >= 0) {
                auto link = std::make_unique<Link>();
                link->id = ++nextId;
                link->client = client;
                link->bus = bus;
                ucred peer{};
                socklen_t length = sizeof peer;
                if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
                    link->pid = peer.pid;
                links.push_back(std::move(link));
            } else if (client >= 0) {
                say(std::to_string(++nextId) + " no bus");
                ::close(client);
            }
        }
        const Clock::time_point later = Clock::now();
        for (size_t i = 0; i < links.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
            Link &link = *links[i];
            const short fromClient = fds[2 + 2 * i].revents;
            const short fromBus = fds[2 + 2 * i + 1].revents;
            bool open = true;
            // What either side wrote before it ended still reaches the other.
            if (fromClient & (POLLIN | POLLHUP | POLLERR)) {
                open = readInto(link.client, &link.fromClient);
                if (!passFromClient(link))
                    continue;
                if (!open)
                    writeAll(link.bus, &link.toBus);
            }
            if (open && (fromBus & (POLLIN | POLLHUP | POLLERR))) {
                open = readInto(link.bus, &link.toClient);
                if (!open)
                    writeAll(link.client, &link.toClient);
            }
            if (open && (fromBus & POLLOUT))
                open = writeFrom(link.bus, &link.toBus, link.toBus.size());
            if (open && (fromClient & POLLOUT)) {
                const size_t before = link.toClient.size();
                open = writeFrom(link.client, &link.toClient, allowance(link, later));
                if (g_rate != 0)
                    link.sliceLeft -= std::min(link.sliceLeft, before - link.toClient.size());
            }
            if (!open)
                hangUp(link);
        }
        links.erase(std::remove_if(links.begin(), links.end(), [](const auto &link) { return link->client < 0; }),
                    links.end());
    }
}
