/*
 * Receives single datagrams with their sender and sorts each outcome into a status.
 * receiveDatagram waits in poll until a deadline and leaves the reading to readDatagram, which
 * never blocks; sameSender compares a sender with an expected agent.
 */
#include "Datagram.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>

namespace prnnet {

Received readDatagram(int fd, unsigned char* buf, std::size_t capacity)
{
    Received r;
    iovec iov { buf, capacity };
    msghdr msg {};
    msg.msg_name = &r.from;
    msg.msg_namelen = sizeof r.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n = -1;
    do {
        n = recvmsg(fd, &msg, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        r.status = (errno == EAGAIN || errno == EWOULDBLOCK) ? ReceiveStatus::NotYet : ReceiveStatus::Failed;
        return r;
    }
    r.size = static_cast<std::size_t>(n);
    // The flag is the only sign that a datagram was longer than the buffer; the size alone would
    // make the cut part look whole.
    r.status = (msg.msg_flags & MSG_TRUNC) ? ReceiveStatus::Truncated : ReceiveStatus::Datagram;
    return r;
}

Received receiveDatagram(int fd, unsigned char* buf, std::size_t capacity, Clock::time_point deadline)
{
    for (;;) {
        pollfd p { fd, POLLIN, 0 };
        const int ready = poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno != EINTR)
            return Received { ReceiveStatus::Failed, 0, {} };
        if (ready > 0) {
            Received r = readDatagram(fd, buf, capacity);
            // Poll can report a socket ready although the read then finds nothing, so NotYet goes
            // back to waiting.
            if (r.status != ReceiveStatus::NotYet)
                return r;
        }
        // Checked after the poll, so a datagram already queued is taken even when the deadline has
        // passed. An interrupted poll also comes here, so signals cannot prolong the wait.
        if (remainingMs(deadline) == 0)
            return Received {};
    }
}

bool sameSender(const sockaddr_storage& from, const sockaddr* agent)
{
    if (from.ss_family != agent->sa_family)
        return false;
    if (agent->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(agent);
        const auto* f = reinterpret_cast<const sockaddr_in*>(&from);
        return f->sin_port == a->sin_port && f->sin_addr.s_addr == a->sin_addr.s_addr;
    }
    if (agent->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(agent);
        const auto* f = reinterpret_cast<const sockaddr_in6*>(&from);
        // An agent scope of 0 matches any sender scope; with agent scope 2, the same address
        // arriving with scope 3 is refused.
        return f->sin6_port == a->sin6_port
            && std::memcmp(&f->sin6_addr, &a->sin6_addr, sizeof a->sin6_addr) == 0
            && (a->sin6_scope_id == 0 || f->sin6_scope_id == a->sin6_scope_id);
    }
    return false;
}

} // namespace prnnet
