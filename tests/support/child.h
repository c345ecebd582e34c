#ifndef CHILD_H
#define CHILD_H

#include <QByteArray>
#include <QProcess>
#include <QStringList>

namespace TestSupport {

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
