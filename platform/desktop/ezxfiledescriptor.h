// SPDX-License-Identifier: MIT
#ifndef EZXFILEDESCRIPTOR_H
#define EZXFILEDESCRIPTOR_H

#include <unistd.h>
#include <utility>

// A file descriptor closed with its owner.
class EzxFileDescriptor
{
public:
    EzxFileDescriptor() = default;
    explicit EzxFileDescriptor(int fd) : m_fd(fd) {}
    EzxFileDescriptor(EzxFileDescriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    EzxFileDescriptor &operator=(EzxFileDescriptor &&other) noexcept
    {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~EzxFileDescriptor() { reset(); }

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

#endif
