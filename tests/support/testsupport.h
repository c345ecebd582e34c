#ifndef TESTSUPPORT_H
#define TESTSUPPORT_H

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QtTest>

#include "qcopspoolrecord.h"
#include "zapplication.h"

#include <QDBusMessage>

#include <unistd.h>

// Skips the current test, not the whole class, unless it runs as root.
#define EZX_REQUIRE_ROOT(why)                     \
    do {                                          \
        if (::geteuid() != 0)                     \
            QSKIP("needs root to " why);          \
    } while (false)

namespace TestSupport {

// A dbus-daemon of the test's own; DBUS_SESSION_BUS_ADDRESS points at it while it runs.
class PrivateBus
{
public:
    PrivateBus() = default;
    ~PrivateBus() { stop(); }
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // exportAddress: point DBUS_SESSION_BUS_ADDRESS of this process at it.
    bool start(bool exportAddress = true);
    void stop();
    QByteArray address() const { return m_address; }
    int pid() const { return m_pid; }

private:
    int m_pid = -1;
    QByteArray m_address;
    QByteArray m_dir;
};

// A child process whose standard output is read line by line.
class Child
{
public:
    explicit Child(const QString &program, const QStringList &args = {},
                   const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    ~Child();

    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }
    // Every complete line so far, waiting up to timeoutMs for at least count of them.
    QStringList lines(int count = 0, int timeoutMs = 10000);
    bool finish(int timeoutMs = 10000);
    void kill();

private:
    QProcess m_process;
    QByteArray m_buffer;
};

// Sees every QCop message on the bus without registering any channel.
struct Seen
{
    QByteArray channel;
    QByteArray message;
    QByteArray data;
};
class BusWatch : public QObject
{
    Q_OBJECT
public:
    BusWatch();
    ~BusWatch() override;
    // Everything seen up to a marker that this call sends now: what went out
    // before it has surely arrived by then.
    QList<Seen> settle();

private slots:
    void onMessage(const QDBusMessage &message);

private:
    QList<Seen> m_seen;
};

// "qcop listen CHANNEL..." in its own process, returned once it listens on all of them.
std::unique_ptr<Child> listener(const QList<QByteArray> &channels);

QByteArray appChannel(qint64 pid);

// Waits, handling events, until the channel's registration is as wanted.
bool waitRegistered(const QByteArray &channel, bool registered = true, int timeoutMs = 10000);

// Runs a program to its end; its exit code, or -1 when it did not finish.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
Run run(const QString &program, const QStringList &args,
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(), int timeoutMs = 30000);

QByteArray readFile(const QString &path);

// Every record of spool file bytes, and the reader's error where it stopped.
struct SpoolContents
{
    QList<QCopSpool::Record> records;
    QString error;
};
SpoolContents readSpool(const QByteArray &bytes);
bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions perms = {});

} // namespace TestSupport

// A test program on a bus of its own, with the framework's application object.
#define EZX_TEST_MAIN(TestClass)                                   \
    int main(int argc, char **argv)                                \
    {                                                              \
        TestSupport::PrivateBus bus;                               \
        if (!bus.start())                                          \
            return 1;                                              \
        ZApplication app(argc, argv);                              \
        TestClass test;                                            \
        QTEST_SET_MAIN_SOURCE_PATH                                 \
        return QTest::qExec(&test, argc, argv);                    \
    }

#endif
