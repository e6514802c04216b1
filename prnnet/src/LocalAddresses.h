// The local addresses a discovery sends from, and the sockets it opens on them.
#pragma once

#include "DiscoveryLimits.h"
#include "Support.h"

#include <netinet/in.h>
#include <optional>
#include <vector>

namespace prnnet {

struct LocalIpv4
{
    in_addr address {};
    char text[16] {};
};
// The local IPv4 addresses in ascending order, at most the first 32 of them
// without 127.0.0.1.
std::vector<LocalIpv4> localIpv4Addresses();

struct LocalIpv6
{
    sockaddr_in6 address {}; // with the scope of a link-local address
    unsigned interfaceIndex = 0;
};
// Unicast IPv6 addresses other than ::1 and fe80::1, at most 32; nothing when
// the interface list cannot be read.
std::optional<std::vector<LocalIpv6>> localIpv6Addresses();

// A datagram socket of the family with a receive queue that holds a burst of
// replies of `sendCount` sends from `agents` agents (a full table).
UniqueFd discoverySocket(int family, int sendCount, std::size_t agents = kMaxAgents);

} // namespace prnnet
