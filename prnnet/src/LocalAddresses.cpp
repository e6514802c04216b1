/*
 * Lists the local addresses a discovery sends from and opens its UDP sockets. Both lists leave out
 * loopback and stop at a fixed limit.
 */
#include "LocalAddresses.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>

namespace prnnet {

namespace {

// A reply's burst per socket: every agent of a full table answering each send,
// at the kernel's cost per small datagram, within sane limits.
constexpr int kQueueBytesPerReply = 2304;
constexpr int kMinQueue = 256 * 1024;
constexpr int kMaxQueue = 8 * 1024 * 1024;

// Matches exactly fe80::1; other link-local addresses stay in the list.
bool isFe80One(const in6_addr& a)
{
    static const unsigned char fe80one[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    return std::memcmp(a.s6_addr, fe80one, sizeof fe80one) == 0;
}

} // namespace

std::vector<LocalIpv4> localIpv4Addresses()
{
    std::vector<LocalIpv4> out;
    const IfAddrsList list = interfaceAddresses();
    std::vector<in_addr> all;
    for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET)
            all.push_back(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr);
    }
    std::sort(all.begin(), all.end(),
              [](const in_addr& a, const in_addr& b) { return ntohl(a.s_addr) < ntohl(b.s_addr); });
    if (all.size() > kMaxLocalAddresses)
        all.resize(kMaxLocalAddresses);
    for (const in_addr& a : all) {
        // Dropped after the cut to 32, so a loopback among those leaves at most 31 addresses.
        if (ntohl(a.s_addr) == INADDR_LOOPBACK)
            continue;
        LocalIpv4 l;
        l.address = a;
        inet_ntop(AF_INET, &a, l.text, sizeof l.text);
        out.push_back(l);
    }
    return out;
}

std::optional<std::vector<LocalIpv6>> localIpv6Addresses()
{
    const IfAddrsList list = interfaceAddresses();
    // A failed listing differs from an empty one: findV6 gives up on the first but carries on with
    // the second.
    if (!list)
        return std::nullopt;
    std::vector<LocalIpv6> out;
    for (const ifaddrs* ifa = list.get(); ifa && out.size() < kMaxLocalAddresses; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        LocalIpv6 l;
        std::memcpy(&l.address, ifa->ifa_addr, sizeof l.address);
        if (IN6_IS_ADDR_LOOPBACK(&l.address.sin6_addr) || isFe80One(l.address.sin6_addr)
            || IN6_IS_ADDR_MULTICAST(&l.address.sin6_addr))
            continue;
        l.interfaceIndex = if_nametoindex(ifa->ifa_name);
        // Binding a link-local address needs a scope, so the interface index fills a missing one.
        if (IN6_IS_ADDR_LINKLOCAL(&l.address.sin6_addr) && l.address.sin6_scope_id == 0)
            l.address.sin6_scope_id = l.interfaceIndex;
        // Port 0 lets bind choose a free port.
        l.address.sin6_port = 0;
        out.push_back(l);
    }
    return out;
}

UniqueFd discoverySocket(int family, int sendCount, std::size_t agents)
{
    UniqueFd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    // 64 agents and 2 sends want 64 * 2304 * 2 = 294912 bytes, within the limits. One send wants
    // 147456 and is raised to 262144; 4096 agents want 9437184 and are held to 8388608.
    const long perSend = static_cast<long>(std::min(agents, kDiscoverMaxPerFamily)) * kQueueBytesPerReply;
    const long want = perSend * std::max(sendCount, 1);
    const int bytes = static_cast<int>(std::clamp<long>(want, kMinQueue, kMaxQueue));
    // The forced size passes the system's cap where we may; else the capped one.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return fd;
}

} // namespace prnnet
