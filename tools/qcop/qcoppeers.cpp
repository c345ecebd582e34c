// SPDX-License-Identifier: MIT
#include "qcoppeers.h"

#include "qcoptoolbus.h"
#include "qcoptypes.h"

#include <QFile>

#include <systemd/sd-bus.h>

namespace {

// Enough for every peer of a session; a monitor left running for days starts over.
constexpr qsizetype kMaxKnown = 4096;

void write(const QCopQuote::Sink &out, const QByteArray &text)
{
    out(text.constData(), text.size());
}

} // namespace

QCopPeers::~QCopPeers()
{
    // Questions still open are cancelled, their answers never handled.
    for (const std::shared_ptr<Question> &question : std::as_const(m_asked))
        sd_bus_slot_unref(question->slot);
}

void QCopPeers::remember(const Peer &peer)
{
    QHash<QByteArray, Peer> &into = peer.pid ? m_known : m_unknown;
    if (into.size() >= kMaxKnown)
        into.clear();
    into.insert(peer.name, peer);
}

QCopPeers::Peer QCopPeers::of(const QByteArray &name)
{
    if (const auto known = m_known.constFind(name); known != m_known.cend())
        return *known;
    if (const auto unknown = m_unknown.constFind(name); unknown != m_unknown.cend())
        return *unknown;
    Peer peer{name, m_bus.pidOf(name), QByteArray()};
    if (peer.pid)
        peer.command = commandOfProcess(*peer.pid);
    // One the bus could not tell about is asked about again.
    if (peer.pid)
        remember(peer);
    return peer;
}

void QCopPeers::request(const QByteArray &name)
{
    if (name.isEmpty() || m_known.contains(name) || m_unknown.contains(name) || m_asked.contains(name))
        return;
    auto question = std::make_shared<Question>(Question{this, name});
    if (m_bus.askPidOf(name, &QCopPeers::onAnswer, question.get(), &question->slot))
        m_asked.insert(name, question);
}

bool QCopPeers::settled(const QByteArray &name) const
{
    return !m_asked.contains(name);
}

// When the process started (in clock ticks since boot), from /proc/PID/stat, which
// a process that has ended but not been waited for still has; -1 when it is gone.
qint64 startTimeOf(quint32 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.read(4096);
    // After the command's name in brackets, which may hold anything: state is the
    // third field, the start time the 22nd.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    bool ok = false;
    const qint64 started = fields.value(19).toLongLong(&ok);
    return ok ? started : -1;
}

// The process's command, read now or remembered from when another of its
// connections was answered for: a sender that has just ended has no command line
// left to read.
QByteArray QCopPeers::commandOfProcess(quint32 pid)
{
    const qint64 started = startTimeOf(pid);
    const QByteArray command = commandOf(pid);
    if (!command.isEmpty()) {
        if (m_commands.size() >= kMaxKnown)
            m_commands.clear();
        m_commands.insert(pid, {started, command});
        return command;
    }
    // Unless the pid is another process's by now.
    const auto seen = m_commands.constFind(pid);
    return seen != m_commands.cend() && (started < 0 || started == seen->started) ? seen->command : QByteArray();
}

void QCopPeers::onAnswer(std::optional<quint32> pid, void *userdata)
{
    auto *question = static_cast<Question *>(userdata);
    QCopPeers *peers = question->peers;
    Peer peer{question->name, pid, QByteArray()};
    // At once, while the process is most likely still there.
    if (pid)
        peer.command = peers->commandOfProcess(*pid);
    peers->remember(peer);
    // The last use of the question: the slot it goes with is released too.
    const std::shared_ptr<Question> keep = peers->m_asked.take(peer.name);
    sd_bus_slot_unref(keep->slot);
}

void QCopPeers::writeText(const QCopQuote::Sink &out, const Peer &peer)
{
    QCopQuote::writeToken(out, peer.name.isEmpty() ? QByteArray("?") : peer.name);
    write(out, ' ' + (peer.pid ? QByteArray::number(*peer.pid) : QByteArray("?")) + ' ');
    QCopQuote::writeToken(out, peer.command.isEmpty() ? QByteArray("?") : peer.command);
}

void QCopPeers::writeJson(const QCopQuote::Sink &out, const Peer &peer)
{
    write(out, "{\"name\":");
    QCopTypes::writeJsonLatin1(out, peer.name);
    write(out, ",\"pid\":" + (peer.pid ? QByteArray::number(*peer.pid) : QByteArray("null")) + ",\"command\":");
    if (peer.command.isEmpty()) {
        write(out, "null");
    } else {
        const QString utf8 = QString::fromUtf8(peer.command);
        QCopTypes::writeJsonString(out, utf8.toUtf8() == peer.command ? utf8 : QString::fromLatin1(peer.command));
    }
    write(out, "}");
}
