// SPDX-License-Identifier: MIT
#ifndef CHILD_H
#define CHILD_H

#include <QByteArray>
#include <QProcess>
#include <QStringList>

#include <memory>

namespace TestSupport {

class LoopProbe;

struct ChildOptions
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Where it starts; this process's working directory when empty.
    QString workingDirectory;
    // A Qt program that is to answer Child::loopRoundTrip().
    bool loopProbe = false;
};

// A child process whose standard output is read line by line.
class Child
{
public:
    explicit Child(const QString &program, const QStringList &args = {},
                   const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    Child(const QString &program, const QStringList &args, const ChildOptions &options);
    ~Child();

    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }
    // Every complete line so far, waiting up to timeoutMs for at least count of them.
    QStringList lines(int count = 0, int timeoutMs = 10000);
    // Waits up to timeoutMs for a complete line equal to line.
    bool waitForLine(const QString &line, int timeoutMs = 10000);
    // True once the child's event loop has handled what reached it before this call;
    // false when it did not answer within timeoutMs or has ended. Needs loopProbe.
    bool loopRoundTrip(int timeoutMs = 10000);
    bool finish(int timeoutMs = 10000);
    void kill();

private:
    template<typename Done>
    QStringList readLines(Done done, int timeoutMs);

    QProcess m_process;
    QByteArray m_buffer;
    std::unique_ptr<LoopProbe> m_probe;
};

// Runs a program to its end; its exit code, or -1 when it did not finish.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
Run run(const QString &program, const QStringList &args,
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(), int timeoutMs = 30000);

} // namespace TestSupport

#endif
