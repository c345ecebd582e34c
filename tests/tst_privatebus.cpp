// SPDX-License-Identifier: MIT
// The private buses of the tests go with the test that started them, however it ends.
#include "testsupport.h"

#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace TestSupport;

class TestPrivateBus : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void killedTestLeavesNoDaemon_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("args");
        QTest::newRow("PrivateBus") << QStringLiteral(BUS_HOLDER_BIN) << QStringList();
        // What the test scripts source; the shell prints the daemon's pid, then waits.
        QTest::newRow("privatebus.sh")
            << QStringLiteral("/bin/sh")
            << QStringList{QStringLiteral("-c"),
                           QStringLiteral(". \"$0\" && start_private_bus \"$1\" && echo $bus_pid && read line"),
                           QStringLiteral(PRIVATEBUS_SH), QDir::temp().filePath(QStringLiteral("bus.log"))};
    }
    void killedTestLeavesNoDaemon()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, args);
        Child test(program, args);
        const QStringList lines = test.lines(1);
        QVERIFY2(!lines.isEmpty(), test.process().readAllStandardError().constData());
        const pid_t daemon = pid_t(lines.first().toInt());
        QVERIFY(daemon > 0);
        // Taken while the daemon is still the test's child, so that it is that process.
        const int pidfd = int(::syscall(SYS_pidfd_open, daemon, 0));
        QVERIFY(pidfd >= 0);
        test.kill();
        pollfd ended{pidfd, POLLIN, 0};
        const bool gone = ::poll(&ended, 1, 10000) == 1;
        if (!gone)
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
        QVERIFY2(gone, "the daemon outlived its test by 10 s");
    }
};

EZX_TEST_MAIN(TestPrivateBus)
#include "tst_privatebus.moc"
