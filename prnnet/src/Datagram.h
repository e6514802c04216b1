// Receiving single datagrams with a deadline, the way every SNMP exchange of
// the library waits for its reply.
#pragma once

#include "Support.h"

#include <cstddef>
#include <sys/socket.h>

namespace prnnet {

enum class ReceiveStatus {
    Datagram, // a whole datagram is in the buffer
    Truncated, // it was longer than the buffer: a failed receive
    NotYet, // nothing there yet
    Failed, // the socket reported an error
};

struct Received
{
    ReceiveStatus status = ReceiveStatus::NotYet;
    std::size_t size = 0;
    sockaddr_storage from {};
};

// Takes one datagram without blocking.
Received readDatagram(int fd, unsigned char* buf, std::size_t capacity);

// Waits until the deadline for one datagram; NotYet when time ran out.
Received receiveDatagram(int fd, unsigned char* buf, std::size_t capacity, Clock::time_point deadline);

// True when the datagram came from the address and port of `agent` (for
// IPv6 also the scope, when the agent has one).
bool sameSender(const sockaddr_storage& from, const sockaddr* agent);

} // namespace prnnet
