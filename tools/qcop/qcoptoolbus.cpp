// SPDX-License-Identifier: MIT
#include "qcoptoolbus.h"

#include "qcoptuning.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>

namespace {

// The same patience as the library's.
constexpr uint64_t kSilenceUsec = uint64_t(QCopTuning::kSilence.count());

const char kBusService[] = "org.freedesktop.DBus";
const char kBusPath[] = "/org/freedesktop/DBus";
const char kBusInterface[] = "org.freedesktop.DBus";
const char kMonitoring[] = "org.freedesktop.DBus.Monitoring";

uint64_t monotonicUsec()
{
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

// The address sd_bus_open_user() would take, to say where no bus was found.

// The names of a reply that holds a list of them.
std::optional<QList<QByteArray>> namesOf(const QCopSdBus::Message &reply)
{
    if (!reply)
        return std::nullopt;
    char **names = nullptr;
    const int r = sd_bus_message_read_strv(reply.get(), &names);
    if (r < 0)
        return std::nullopt;
    QList<QByteArray> list;
    for (char **name = names; name && *name; ++name) {
        list.append(QByteArray(*name));
        std::free(*name);
    }
    std::free(names);
    return list;
}

// A call's one string argument.
std::function<int(sd_bus_message *)> withString(const QByteArray &text)
{
    return [text](sd_bus_message *m) { return sd_bus_message_append(m, "s", text.constData()); };
}

// The error's name, which says it in a few words (the bus's messages run to lines).
QByteArray errorText(const sd_bus_error &e, int r)
{
    return e.name ? QByteArray(e.name) : QByteArray(std::strerror(-r));
}

} // namespace

QByteArray QCopToolBus::describe(const Health &health)
{
    switch (health.fault) {
    case Fault::None:
        return QByteArray();
    case Fault::NoBus:
        return "no session bus: " + health.reason;
    case Fault::NoAnswer:
        return "the session bus does not answer";
    case Fault::Refused:
        return "the session bus refused the connection";
    case Fault::Gone:
        return "the session bus went away";
    }
    return QByteArray();
}

QCopToolBus::QCopToolBus()
{
    const QByteArray address = QCopBus::sessionAddress();
    if (address.isEmpty()) {
        fail(Fault::NoBus, "neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set");
        return;
    }
    sd_bus *bus = nullptr;
    int r = sd_bus_new(&bus);
    m_bus.reset(bus);
    if (r >= 0)
        r = sd_bus_set_address(m_bus.get(), address.constData());
    if (r >= 0)
        r = sd_bus_set_bus_client(m_bus.get(), 1);
    if (r >= 0)
        r = sd_bus_start(m_bus.get());
    if (r < 0) {
        fail(Fault::NoBus, QCopBus::connectFailure(address, r));
        return;
    }
    m_ready = driveUntilReady();
}

void QCopToolBus::fail(Fault fault, QByteArray reason)
{
    if (m_health.fault == Fault::None)
        m_health = {fault, std::move(reason)};
}

// Until the bus has authenticated the connection and answered its Hello.
bool QCopToolBus::driveUntilReady()
{
    const uint64_t deadline = monotonicUsec() + kSilenceUsec;
    for (;;) {
        const int ready = sd_bus_is_ready(m_bus.get());
        if (ready > 0)
            return true;
        const int r = ready < 0 ? ready : sd_bus_process(m_bus.get(), nullptr);
        if (r < 0) {
            // A socket that takes the connection and then drops it, or an
            // authentication turned down: the bus is there and says no.
            if (r == -ECONNREFUSED || r == -ENOENT)
                fail(Fault::NoBus, QCopBus::connectFailure(QCopBus::sessionAddress(), r));
            else
                fail(Fault::Refused, std::strerror(-r));
            return false;
        }
        if (r > 0)
            continue;
        const uint64_t now = monotonicUsec();
        if (now >= deadline) {
            fail(Fault::NoAnswer);
            return false;
        }
        const int w = sd_bus_wait(m_bus.get(), deadline - now);
        if (w < 0 && w != -EINTR) {
            fail(Fault::Refused, std::strerror(-w));
            return false;
        }
    }
}

QCopSdBus::Message QCopToolBus::call(const char *interface, const char *member, const Append &append,
                                     QByteArray *error)
{
    if (!ok())
        return nullptr;
    sd_bus_message *created = nullptr;
    int r = sd_bus_message_new_method_call(m_bus.get(), &created, kBusService, kBusPath, interface, member);
    const QCopSdBus::Message request(created);
    if (r >= 0 && append)
        r = append(request.get());
    sd_bus_error e = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    if (r >= 0)
        r = sd_bus_call(m_bus.get(), request.get(), kSilenceUsec, &e, &reply);
    if (r < 0) {
        if (r == -ETIMEDOUT)
            fail(Fault::NoAnswer);
        else if (!sd_bus_error_is_set(&e))
            fail(Fault::Gone, std::strerror(-r));
        if (error)
            *error = errorText(e, r);
        sd_bus_error_free(&e);
        return nullptr;
    }
    return QCopSdBus::Message(reply);
}

std::optional<QList<QByteArray>> QCopToolBus::listNames()
{
    return namesOf(call(kBusInterface, "ListNames", nullptr, nullptr));
}

std::optional<QList<QByteArray>> QCopToolBus::listQueuedOwners(const QByteArray &name)
{
    return namesOf(call(kBusInterface, "ListQueuedOwners", withString(name), nullptr));
}

std::optional<quint32> QCopToolBus::pidOf(const QByteArray &name)
{
    const QCopSdBus::Message reply = call(kBusInterface, "GetConnectionUnixProcessID", withString(name), nullptr);
    if (!reply)
        return std::nullopt;
    uint32_t pid = 0;
    const int r = sd_bus_message_read(reply.get(), "u", &pid);
    return r < 0 ? std::nullopt : std::optional<quint32>(pid);
}

bool QCopToolBus::becomeMonitor(const QList<QByteArray> &rules, QByteArray *error)
{
    // The rules, and flags 0.
    return call(
        kMonitoring, "BecomeMonitor",
        [&rules](sd_bus_message *m) {
            int r = sd_bus_message_open_container(m, 'a', "s");
            for (const QByteArray &rule : rules) {
                if (r >= 0)
                    r = sd_bus_message_append(m, "s", rule.constData());
            }
            if (r >= 0)
                r = sd_bus_message_close_container(m);
            return r < 0 ? r : sd_bus_message_append(m, "u", 0u);
        },
        error) != nullptr;
}

bool QCopToolBus::addMatch(const QByteArray &rule, QByteArray *error)
{
    return call(kBusInterface, "AddMatch", withString(rule), error) != nullptr;
}

namespace {

struct PidQuestion
{
    QCopToolBus::PidDone done;
    void *userdata;
};

int onPidAnswer(sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    const auto *question = static_cast<PidQuestion *>(userdata);
    uint32_t pid = 0;
    const bool told = !sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "u", &pid) > 0;
    question->done(told ? std::optional<quint32>(pid) : std::nullopt, question->userdata);
    return 1;
}

void freeQuestion(void *userdata)
{
    delete static_cast<PidQuestion *>(userdata);
}

} // namespace

bool QCopToolBus::askPidOf(const QByteArray &name, PidDone done, void *userdata, sd_bus_slot **slot)
{
    if (!ok())
        return false;
    sd_bus_message *created = nullptr;
    int r = sd_bus_message_new_method_call(m_bus.get(), &created, kBusService, kBusPath, kBusInterface,
                                           "GetConnectionUnixProcessID");
    const QCopSdBus::Message request(created);
    if (r >= 0)
        r = sd_bus_message_append(request.get(), "s", name.constData());
    auto question = std::make_unique<PidQuestion>(PidQuestion{done, userdata});
    if (r >= 0)
        r = sd_bus_call_async(m_bus.get(), slot, request.get(), &onPidAnswer, question.get(), kSilenceUsec);
    if (r < 0)
        return false;
    // The question goes with its slot, answered or not.
    sd_bus_slot_set_destroy_callback(*slot, &freeQuestion);
    question.release();
    return true;
}

bool QCopToolBus::processReady()
{
    while (ok()) {
        const int r = sd_bus_process(m_bus.get(), nullptr);
        if (r < 0)
            fail(Fault::Gone, std::strerror(-r));
        else if (r == 0)
            return true;
    }
    return false;
}

void QCopToolBus::waitForEither(QCopToolBus &a, QCopToolBus &b)
{
    pollfd fds[2];
    uint64_t due = UINT64_MAX;
    int count = 0;
    for (QCopToolBus *bus : {&a, &b}) {
        if (!bus->ok())
            continue;
        const int fd = sd_bus_get_fd(bus->m_bus.get());
        const int events = sd_bus_get_events(bus->m_bus.get());
        uint64_t timeout = UINT64_MAX;
        if (fd < 0 || events < 0 || sd_bus_get_timeout(bus->m_bus.get(), &timeout) < 0) {
            bus->fail(Fault::Gone, std::strerror(EBADF));
            return;
        }
        fds[count++] = {fd, short(events), 0};
        due = std::min(due, timeout);
    }
    if (count == 0)
        return;
    // Without a deadline of its own: a monitor waits for traffic as long as it runs;
    // a question's own timeout wakes it.
    const uint64_t now = monotonicUsec();
    const int timeoutMs = due == UINT64_MAX ? -1 : due <= now ? 0 : int(std::min<uint64_t>((due - now + 999) / 1000, INT32_MAX));
    if (::poll(fds, nfds_t(count), timeoutMs) < 0 && errno != EINTR) {
        a.fail(Fault::Gone, std::strerror(errno));
        b.fail(Fault::Gone, std::strerror(errno));
    }
}

QByteArray commandOf(quint32 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    const QByteArray line = file.read(4096);
    return line.left(line.indexOf('\0'));
}
