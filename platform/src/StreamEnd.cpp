#include "platform/StreamEnd.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace platform {

namespace {

// After the peer's close, what may still be unacknowledged: our own
// end-of-stream, until the peer acknowledges it.
constexpr int kAcceptedUnacked = 1;

} // namespace

bool endStream(int fd, int timeoutMs, int& error)
{
    error = 0;
    if (::shutdown(fd, SHUT_WR) != 0) {
        error = errno;
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::array<unsigned char, 512> discard {};
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            error = ETIMEDOUT;
            return false;
        }
        pollfd p { fd, POLLIN, 0 };
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            error = errno;
            return false;
        }
        if (ready <= 0)
            continue;
        // Whatever the peer says before it closes is not ours to read.
        const ssize_t n = ::recv(fd, discard.data(), discard.size(), MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)))
            continue;
        if (n < 0) {
            error = errno; // a reset: the peer dropped what it had not read
            return false;
        }
        int unacked = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked > kAcceptedUnacked) {
            error = EPIPE;
            return false;
        }
        return true;
    }
}

bool setStreamTimeouts(int fd, int timeoutMs)
{
    timeval tv {};
    if (timeoutMs > 0) {
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
    }
    const bool received = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 && received;
}

} // namespace platform
