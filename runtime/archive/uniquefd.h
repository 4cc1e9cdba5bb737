#pragma once

#include <cerrno>
#include <unistd.h>

// Owns a file descriptor; closes it once, on reset or destruction.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    { }
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept
        : m_fd(other.m_fd)
    {
        other.m_fd = -1;
    }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = other.m_fd;
            other.m_fd = -1;
        }
        return *this;
    }

    int get() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }

    // Closes now and reports close's result, which for a written file can carry a late error.
    int reset()
    {
        if (m_fd < 0)
            return 0;
        const int fd = m_fd;
        m_fd = -1;
        // A close interrupted by a signal has still released the descriptor on Linux.
        const int rc = ::close(fd);
        return (rc < 0 && errno == EINTR) ? 0 : rc;
    }

private:
    int m_fd = -1;
};
