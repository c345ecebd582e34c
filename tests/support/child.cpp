// SPDX-License-Identifier: MIT
#include "child.h"

#include "loopprobe.h"

#include <QDeadlineTimer>

namespace TestSupport {

Child::Child(const QString &program, const QStringList &args, const QProcessEnvironment &env)
    : Child(program, args, ChildOptions{env, QString(), false})
{
}

Child::Child(const QString &program, const QStringList &args, const ChildOptions &options)
{
    m_process.setProcessEnvironment(options.environment);
    m_process.setWorkingDirectory(options.workingDirectory);
    m_process.setReadChannel(QProcess::StandardOutput);
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    if (options.loopProbe) {
        m_probe = std::make_unique<LoopProbe>();
        m_probe->attach(m_process, options.environment);
    }
    m_process.start(program, args);
    m_process.waitForStarted();
    if (m_probe)
        m_probe->started();
}

Child::~Child()
{
    kill();
}

template<typename Done>
QStringList Child::readLines(Done done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        m_buffer += m_process.readAllStandardOutput();
        QStringList complete = QString::fromLocal8Bit(m_buffer).split(QLatin1Char('\n'));
        complete.removeLast();
        if (done(complete) || deadline.hasExpired())
            return complete;
        if (m_process.state() == QProcess::NotRunning && !m_process.bytesAvailable())
            return complete;
        m_process.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(100, deadline.remainingTime()))));
    }
}

QStringList Child::lines(int count, int timeoutMs)
{
    return readLines([count](const QStringList &complete) { return complete.size() >= count; }, timeoutMs);
}

bool Child::waitForLine(const QString &line, int timeoutMs)
{
    return readLines([&line](const QStringList &complete) { return complete.contains(line); }, timeoutMs)
        .contains(line);
}

bool Child::loopRoundTrip(int timeoutMs)
{
    if (!m_probe) {
        qWarning("Child: started without the loop probe");
        return false;
    }
    return m_probe->roundTrip(timeoutMs);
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

} // namespace TestSupport
