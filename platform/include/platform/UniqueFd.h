// Owner of one file descriptor: closed when the owner goes away.
#pragma once

#include <unistd.h>
#include <utility>

namespace platform {

// Any negative number counts as empty. Moving hands the descriptor over through release(), which
// leaves -1 behind, so the moved-from object closes nothing.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    {
    }
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(other.release())
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing: closing the returned descriptor becomes the caller's
    // duty.
    int release() { return std::exchange(m_fd, -1); }
    // The descriptor passed in must not be the one already held, which would be closed yet stay
    // stored.
    void reset(int fd = -1)
    {
        const int old = std::exchange(m_fd, fd);
        if (old >= 0)
            ::close(old);
    }

private:
    int m_fd = -1;
};

} // namespace platform
