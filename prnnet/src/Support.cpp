/*
 * Wraps getaddrinfo and getifaddrs so that a failure comes back as an empty owner, and turns a
 * time-out in milliseconds into a steady-clock deadline and back.
 */
#include "Support.h"

#include <cstdlib>
#include <cstring>

#ifndef PRNNET_DEFAULT_COMMUNITY
#error "PRNNET_DEFAULT_COMMUNITY must be defined by the build"
#endif

namespace prnnet {

namespace {
constexpr std::size_t kMaxCommunityOverride = 63;
} // namespace

std::string defaultCommunity()
{
    const char* env = std::getenv("PRNNET_DEFAULT_COMMUNITY");
    // A variable set to the empty text counts as unset, so the build setting applies.
    if (env && *env)
        return std::string(env, strnlen(env, kMaxCommunityOverride));
    return PRNNET_DEFAULT_COMMUNITY;
}

AddrInfoList resolve(const char* host, const char* service, int family, int socktype)
{
    addrinfo hints {};
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, service, &hints, &list) != 0)
        return AddrInfoList();
    return AddrInfoList(list);
}

IfAddrsList interfaceAddresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return IfAddrsList();
    return IfAddrsList(list);
}

Clock::time_point deadlineAfter(int ms)
{
    return Clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
}

int remainingMs(Clock::time_point deadline)
{
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // With 0.2 ms left this gives 1; cut down to 0 it would make a poll loop spin until the
    // deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

} // namespace prnnet
