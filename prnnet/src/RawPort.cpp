// Plain TCP connections to a printer's raw print port.
#include "NoThrow.h"
#include "Support.h"
#include "prnnet/prnnet.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>

namespace prnnet {

namespace {

void setTimeouts(int fd, int timeoutMs)
{
    timeval tv {};
    if (timeoutMs > 0) {
        tv.tv_sec = timeoutMs / 1000;
        tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
    }
    // A failure leaves the system's default, which is what the caller gets anyway.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// connect, finishing an attempt that a signal interrupted instead of giving it
// up. The wait for it keeps what is left of the caller's time-out: a signal
// must not turn a bounded connect into an unbounded one.
bool connectTo(int fd, const addrinfo& ai, const int* timeoutMs)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    if (connect(fd, ai.ai_addr, ai.ai_addrlen) == 0)
        return true;
    if (errno != EINTR)
        return false;
    pollfd p { fd, POLLOUT, 0 };
    int ready = -1;
    do {
        int wait = -1;
        if (timeoutMs && *timeoutMs > 0) {
            const auto spent
                = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            wait = static_cast<int>(std::max<long long>(0, *timeoutMs - spent));
        }
        ready = poll(&p, 1, wait);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    return ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

int connectHost(const char* host, int port, const int* timeoutMs)
{
    constexpr int kMaxPort = 65535;
    if (!host || port < 0 || port > kMaxPort)
        return -1;
    const AddrInfoList list = resolve(host, std::to_string(port).c_str(), AF_UNSPEC, SOCK_STREAM);
    if (!list)
        return -1;
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd.valid())
            return -1;
        if (timeoutMs)
            setTimeouts(fd.get(), *timeoutMs);
        if (connectTo(fd.get(), *ai, timeoutMs))
            return fd.release();
    }
    return -1;
}

} // namespace

} // namespace prnnet

using namespace prnnet;

extern "C" int NetworkConnect(const char* host, int port)
{
    return noThrow(-1, [&] { return connectHost(host, port, nullptr); });
}

extern "C" int NetworkConnectNonBlock(const char* host, int port, int timeoutMs)
{
    return noThrow(-1, [&] { return connectHost(host, port, &timeoutMs); });
}

extern "C" int NetworkRead(int socket, unsigned char* buffer, int length)
{
    if (!buffer || length <= 0)
        return 0;
    int total = 0;
    while (total < length) {
        const ssize_t n = recv(socket, buffer + total, static_cast<std::size_t>(length - total), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<int>(n);
    }
    return total;
}

extern "C" int NetworkWrite(int socket, const unsigned char* data, int length)
{
    if (!data || length <= 0)
        return 0;
    int total = 0;
    while (total < length) {
        // A peer that went away must end the write, not the caller's process.
        const ssize_t n = send(socket, data + total, static_cast<std::size_t>(length - total), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += static_cast<int>(n);
    }
    return total;
}

extern "C" int NetworkClose(int socket)
{
    return close(socket) == 0 ? 0 : -1;
}
