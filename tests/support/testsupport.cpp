#include "testsupport.h"

#include "qcopchannel.h"

#include <QBuffer>
#include <QDBusConnection>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

bool PrivateBus::start(bool exportAddress)
{
    char dirTemplate[] = "/tmp/ezx-test-bus-XXXXXX";
    if (!::mkdtemp(dirTemplate))
        return false;
    m_dir = dirTemplate;
    int pipefd[2];
    if (::pipe(pipefd) != 0)
        return false;
    const QByteArray printAddress = "--print-address=" + QByteArray::number(pipefd[1]);
    const QByteArray listen = "--address=unix:dir=" + m_dir;
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(pipefd[0]);
        // Its complaint about the fd limit under root is noise.
        ::freopen("/dev/null", "w", stderr);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                 printAddress.constData(), listen.constData(), static_cast<char *>(nullptr));
        std::perror("dbus-daemon");
        ::_exit(127);
    }
    ::close(pipefd[1]);
    if (m_pid < 0) {
        ::close(pipefd[0]);
        return false;
    }
    char buffer[512];
    qsizetype got = 0;
    while (got < qsizetype(sizeof buffer) - 1) {
        const ssize_t n = ::read(pipefd[0], buffer + got, sizeof buffer - 1 - size_t(got));
        if (n <= 0)
            break;
        got += n;
        if (buffer[got - 1] == '\n')
            break;
    }
    ::close(pipefd[0]);
    m_address = QByteArray(buffer, got).trimmed();
    if (m_address.isEmpty()) {
        std::fprintf(stderr, "test bus: dbus-daemon did not start\n");
        stop();
        return false;
    }
    if (exportAddress)
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address);
    return true;
}

void PrivateBus::stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    if (!m_dir.isEmpty()) {
        QDir(QString::fromLocal8Bit(m_dir)).removeRecursively();
        m_dir.clear();
    }
}

Child::Child(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    m_process.setProcessEnvironment(env);
    m_process.setReadChannel(QProcess::StandardOutput);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(program, args);
    m_process.waitForStarted();
}

Child::~Child()
{
    kill();
}

QStringList Child::lines(int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        m_buffer += m_process.readAllStandardOutput();
        QStringList complete = QString::fromLocal8Bit(m_buffer).split(QLatin1Char('\n'));
        complete.removeLast();
        if (complete.size() >= count || deadline.hasExpired())
            return complete;
        if (m_process.state() == QProcess::NotRunning && !m_process.bytesAvailable())
            return complete;
        m_process.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(100, deadline.remainingTime()))));
    }
}

bool Child::finish(int timeoutMs)
{
    return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(timeoutMs);
}

void Child::kill()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

namespace {
const char kWatchMarker[] = "Test/BusWatch/marker";

bool watchHook(bool connect, QObject *receiver)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString path = QStringLiteral("/org/qcop/Channel");
    const QString interface = QStringLiteral("org.qcop.Channel");
    const QString member = QStringLiteral("Message");
    const char *slot = SLOT(onMessage(QDBusMessage));
    return connect ? bus.connect(QString(), path, interface, member, receiver, slot)
                   : bus.disconnect(QString(), path, interface, member, receiver, slot);
}
} // namespace

BusWatch::BusWatch()
{
    if (!watchHook(true, this))
        qWarning("BusWatch: cannot watch the bus");
    settle();
}

BusWatch::~BusWatch()
{
    watchHook(false, this);
}

QList<Seen> BusWatch::settle()
{
    const QByteArray marker = kWatchMarker + QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    QCopChannel::send(marker, "marker()", QByteArray());
    if (!QTest::qWaitFor([&] { return !m_seen.isEmpty() && m_seen.constLast().channel == marker; }, 10000))
        qWarning("BusWatch: the marker did not come back");
    QList<Seen> seen;
    for (const Seen &one : std::as_const(m_seen)) {
        if (!one.channel.startsWith(kWatchMarker))
            seen.append(one);
    }
    m_seen.clear();
    return seen;
}

void BusWatch::onMessage(const QDBusMessage &message)
{
    const QList<QVariant> args = message.arguments();
    if (args.size() == 3)
        m_seen.append({args.at(0).toString().toLatin1(), args.at(1).toString().toLatin1(), args.at(2).toByteArray()});
}

std::unique_ptr<Child> listener(const QList<QByteArray> &channels)
{
    QStringList args{QStringLiteral("listen")};
    for (const QByteArray &channel : channels)
        args.append(QString::fromLatin1(channel));
    auto child = std::make_unique<Child>(QStringLiteral(QCOP_BIN), args);
    QByteArray err;
    QDeadlineTimer deadline(10000);
    while (!err.contains("qcop: listening") && !deadline.hasExpired()
           && child->process().state() == QProcess::Running) {
        child->process().waitForReadyRead(100);
        err += child->process().readAllStandardError();
    }
    if (!err.contains("qcop: listening"))
        qWarning("listener did not start: %s", err.constData());
    return child;
}

QByteArray appChannel(qint64 pid)
{
    return "EZX/Application/" + QByteArray::number(pid);
}

bool waitRegistered(const QByteArray &channel, bool registered, int timeoutMs)
{
    return QTest::qWaitFor([&] { return QCopChannel::isRegistered(channel) == registered; }, timeoutMs);
}

Run run(const QString &program, const QStringList &args, const QProcessEnvironment &env, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    process.closeWriteChannel();
    Run result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

SpoolContents readSpool(const QByteArray &bytes)
{
    QByteArray copy = bytes;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    QCopSpool::Reader reader(&buffer);
    SpoolContents contents;
    while (const std::optional<QCopSpool::Record> record = reader.next())
        contents.records.append(*record);
    contents.error = reader.error();
    return contents;
}

bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions perms)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    return perms == QFile::Permissions() || file.setPermissions(perms);
}

} // namespace TestSupport
