// SPDX-License-Identifier: MIT
// The soak programs' logs: one line per event, each written with one write() on an
// O_APPEND descriptor, so that a SIGKILL never leaves half a line and the lines of a
// program's successive runs follow each other. Every line starts with the realtime
// clock in nanoseconds, the clock the soak script and the counting share.
#ifndef SOAKLOG_H
#define SOAKLOG_H

#include <QByteArray>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

class SoakLog
{
public:
    explicit SoakLog(const char *path)
        : m_fd(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644))
    {
        if (m_fd < 0)
            std::fprintf(stderr, "cannot open %s: %s\n", path, std::strerror(errno));
    }
    ~SoakLog()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SoakLog(const SoakLog &) = delete;
    SoakLog &operator=(const SoakLog &) = delete;

    bool isOpen() const { return m_fd >= 0; }

    static QByteArray now()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return QByteArray::number(qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec);
    }

    // "TIME TEXT\n" in one write; a short one (a full disk) is said once on standard error.
    void write(const QByteArray &text)
    {
        const QByteArray line = now() + ' ' + text + '\n';
        if (::write(m_fd, line.constData(), size_t(line.size())) != ssize_t(line.size()) && !m_complained) {
            m_complained = true;
            std::fprintf(stderr, "cannot write the log: %s\n", std::strerror(errno));
        }
    }

private:
    int m_fd;
    bool m_complained = false;
};

#endif
