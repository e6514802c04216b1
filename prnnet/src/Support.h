// Small owners for what the library takes from the system, and the clock
// helpers the operations share.
#pragma once

#include "platform/UniqueFd.h"

#include <chrono>
#include <cstddef>
#include <ifaddrs.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace prnnet {

using UniqueFd = platform::UniqueFd;

struct AddrInfoDeleter
{
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

struct IfAddrsDeleter
{
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};
using IfAddrsList = std::unique_ptr<ifaddrs, IfAddrsDeleter>;

// getaddrinfo with the given hints; empty on failure.
AddrInfoList resolve(const char* host, const char* service, int family, int socktype);

// The machine's interface addresses; empty on failure.
IfAddrsList interfaceAddresses();

using Clock = std::chrono::steady_clock;

// A deadline `ms` from now; a negative time-out is treated as 0.
Clock::time_point deadlineAfter(int ms);

// Milliseconds left until the deadline, rounded up, for poll; 0 once passed.
int remainingMs(Clock::time_point deadline);

// Community used when a caller passes none: the build setting, unless the
// environment variable PRNNET_DEFAULT_COMMUNITY is set and non-empty (at most
// 63 characters of it are taken).
std::string defaultCommunity();

} // namespace prnnet
