/*
 * Turns configured address texts into socket addresses, opens bound sockets on them and tells
 * whether a sender is this host. parseAddress leaves the port at 0 and uses interfaceOf to fill in
 * the interface index and, for IPv4, the broadcast address; bindSocket then binds and writes the
 * port in use back into the same Address. isLocalSender runs a datagram's sender through the same
 * lookup. The address bytes live in a sockaddr_storage read through casts, so ss_family must be
 * set first, and every family but AF_INET is read as IPv6.
 */
#include "Address.h"

#include "Loop.h"

#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <net/if.h>

namespace prnsim {

using platform::UniqueFd;

bool Address::wildcard() const
{
    if (family() == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr == htonl(INADDR_ANY);
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr);
}

uint16_t Address::port() const
{
    return ntohs(family() == AF_INET ? reinterpret_cast<const sockaddr_in&>(ss).sin_port
                                     : reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
}

void Address::setPort(uint16_t port)
{
    if (family() == AF_INET)
        reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(port);
    else
        reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(port);
}

// The brackets keep the port apart from the colons of an IPv6 address. The scope is printed as a
// number, and only when it is not 0.
std::string sockaddrText(const sockaddr_storage& ss)
{
    char buf[INET6_ADDRSTRLEN] {};
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(in.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (in6.sin6_scope_id != 0)
        host += "%" + std::to_string(in6.sin6_scope_id);
    return "[" + host + "]:" + std::to_string(ntohs(in6.sin6_port));
}

namespace {

// The broadcast address configured with the address, or else the one the
// kernel routes as broadcast: the prefix with all host bits set. (Without a
// configured one, getifaddrs gives the address itself.)
in_addr_t broadcastOf(const ifaddrs& i)
{
    // All addresses here stay in network byte order; only the test of the prefix length needs the
    // host's order.
    const in_addr_t self = reinterpret_cast<const sockaddr_in*>(i.ifa_addr)->sin_addr.s_addr;
    if (i.ifa_broadaddr && i.ifa_broadaddr->sa_family == AF_INET) {
        const in_addr_t b = reinterpret_cast<const sockaddr_in*>(i.ifa_broadaddr)->sin_addr.s_addr;
        if (b != 0 && b != self)
            return b;
    }
    if (!i.ifa_netmask || i.ifa_netmask->sa_family != AF_INET)
        return 0;
    const in_addr_t mask = reinterpret_cast<const sockaddr_in*>(i.ifa_netmask)->sin_addr.s_addr;
    if (ntohl(mask) >= 0xFFFFFFFEu)
        return 0; // /31 and /32 have no broadcast address
    return self | ~mask;
}

// Finds the interface that carries a local address (0 when none does) and,
// for IPv4, the subnet's broadcast address there.
unsigned interfaceOf(Address& a)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    // Frees the list on each of the returns below.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address is listed with a null ifa_addr.
        if (!i->ifa_addr || i->ifa_addr->sa_family != a.family())
            continue;
        bool same = false;
        if (a.family() == AF_INET) {
            same = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr
                == reinterpret_cast<const sockaddr_in&>(a.ss).sin_addr.s_addr;
        } else {
            const auto* mine = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            const auto& want = reinterpret_cast<const sockaddr_in6&>(a.ss);
            // Scope 0 in the wanted address matches on whichever interface has the address;
            // otherwise the same link-local address on two links is told apart by its scope.
            same = std::memcmp(&mine->sin6_addr, &want.sin6_addr, sizeof want.sin6_addr) == 0
                && (want.sin6_scope_id == 0 || want.sin6_scope_id == mine->sin6_scope_id);
        }
        if (same) {
            // Without IFF_BROADCAST the field that broadcastOf reads can hold the peer's address
            // of a point-to-point link.
            if (a.family() == AF_INET && (i->ifa_flags & IFF_BROADCAST))
                a.broadcast = broadcastOf(*i);
            return if_nametoindex(i->ifa_name);
        }
    }
    // The whole of 127.0.0.0/8 lives on the loopback interface.
    if (a.family() == AF_INET
        && (ntohl(reinterpret_cast<const sockaddr_in&>(a.ss).sin_addr.s_addr) >> 24) == 127)
        return if_nametoindex("lo");
    return 0;
}

} // namespace

// Compares field by field, because the rest of a sockaddr_storage may hold differing bytes. The
// IPv6 scope is left out, so equal link-local addresses on two links count as the same sender.
bool sameSender(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
    }
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 && x.sin6_port == y.sin6_port;
}

bool isLocalSender(const sockaddr_storage& peer)
{
    Address a;
    a.ss = peer;
    a.len = peer.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr))
            return true;
        // Scopes of link-local senders are not compared.
        reinterpret_cast<sockaddr_in6&>(a.ss).sin6_scope_id = 0;
    }
    return interfaceOf(a) != 0;
}

std::optional<Address> parseAddress(const std::string& text)
{
    Address a;
    a.text = text;
    std::string host = text;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Both casts view the same zeroed storage, so the port and every field not set below are 0.
    auto& in = reinterpret_cast<sockaddr_in&>(a.ss);
    if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        a.len = sizeof(sockaddr_in);
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a.ss);
        std::string scope;
        // The scope is cut off first because inet_pton does not accept a "%" suffix.
        const size_t pct = host.find('%');
        if (pct != std::string::npos) {
            scope = host.substr(pct + 1);
            host = host.substr(0, pct);
        }
        if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1)
            return std::nullopt;
        in6.sin6_family = AF_INET6;
        if (!scope.empty()) {
            // At most 9 digits fit 32 bits, so stoul cannot throw here: "%3" becomes 3, while
            // "%lab1" is looked up as an interface name.
            if (scope.find_first_not_of("0123456789") == std::string::npos && scope.size() <= 9)
                in6.sin6_scope_id = static_cast<uint32_t>(std::stoul(scope));
            else
                in6.sin6_scope_id = if_nametoindex(scope.c_str());
            if (in6.sin6_scope_id == 0)
                return std::nullopt;
        }
        a.len = sizeof(sockaddr_in6);
    }
    // An address that no interface carries is no error here: ifindex stays 0 and refusing it is
    // left to bind.
    if (!a.wildcard())
        a.ifindex = interfaceOf(a);
    return a;
}

namespace {

UniqueFd makeSocket(int family, int type)
{
    UniqueFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    const int on = 1;
    if (family == AF_INET6)
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    return fd;
}

} // namespace

UniqueFd bindSocket(Address& a, int type, bool reuse, std::string& error)
{
    UniqueFd fd = makeSocket(a.family(), type);
    if (!fd) {
        error = errnoText();
        return fd;
    }
    const int on = 1;
    if (reuse)
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), a.sa(), a.len) != 0) {
        // Read before the return destroys fd, since closing it could change errno.
        error = errnoText();
        return UniqueFd();
    }
    sockaddr_storage bound {};
    socklen_t len = sizeof bound;
    // With port 0 the kernel has picked a free port; storing it lets the caller report the real
    // one.
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        a.setPort(ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                   : reinterpret_cast<sockaddr_in6&>(bound).sin6_port));
    return fd;
}

} // namespace prnsim
