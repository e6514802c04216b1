// Address and host utilities.
#include "Datagram.h"
#include "NoThrow.h"
#include "Spawn.h"
#include "Support.h"
#include "TextKeys.h"
#include "prnnet/prnnet.h"

#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <optional>
#include <string_view>

namespace prnnet {

namespace {

// The original platform's address family numbers, which callers compare with.
constexpr int kResultV4 = 2;
constexpr int kResultV6 = 23;

// An IPv6 address text with an optional "%scope" (a number or an interface
// name), in ASCII; nothing else (no brackets, port or prefix).
std::optional<sockaddr_in6> parseIpv6(const char16_t* text)
{
    constexpr std::size_t kMaxText = 128;
    if (!text)
        return std::nullopt;
    std::array<char, kMaxText + 1> ascii {};
    std::size_t n = 0;
    for (; text[n] != u'\0'; ++n) {
        // Tested before the write, so at most 128 characters are stored and the last byte of the
        // array stays the terminating NUL.
        if (n == kMaxText || text[n] > 0x7F)
            return std::nullopt;
        ascii[n] = static_cast<char>(text[n]);
    }
    // inet_pton takes no scope, so the text is cut in two at the first '%' and `scope` points at
    // what follows it.
    char* scope = std::strchr(ascii.data(), '%');
    if (scope)
        *scope++ = '\0';

    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, ascii.data(), &address.sin6_addr) != 1)
        return std::nullopt;
    if (!scope)
        return address;
    // "fe80::1%" is refused, while "fe80::1" without the sign was accepted above with scope 0.
    if (*scope == '\0')
        return std::nullopt;
    const std::string_view s(scope);
    // One character that is no digit makes the whole scope an interface name, so "2a" is looked up
    // as a name. if_nametoindex gives 0 for a name it does not know, and the address is then
    // refused.
    if (s.find_first_not_of("0123456789") != std::string_view::npos) {
        address.sin6_scope_id = if_nametoindex(scope);
        return address.sin6_scope_id != 0 ? std::optional(address) : std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : s) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the number is:
        // 4294967295 passes, 4294967296 is refused.
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    address.sin6_scope_id = static_cast<std::uint32_t>(value);
    return address;
}

// Compares field by field. parseIpv6 leaves port and flow information at 0, so for its results the
// address bytes and the scope decide: fe80::1%1 and fe80::1%2 differ.
bool sameAddress(const sockaddr_in6& a, const sockaddr_in6& b)
{
    return a.sin6_family == b.sin6_family && a.sin6_port == b.sin6_port && a.sin6_flowinfo == b.sin6_flowinfo
        && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0
        && a.sin6_scope_id == b.sin6_scope_id;
}

// Takes the first address that resolve returns and writes it as text. `out` is written on success
// only and has no size argument: the longest IPv6 form is 39 characters, '%' and ten scope digits,
// which makes 51 bytes with the NUL.
int nameResolution(const char* host, char* out)
{
    if (!host || !out)
        return 0;
    const AddrInfoList list = resolve(host, "161", AF_UNSPEC, 0);
    if (!list)
        return 0;
    std::array<char, 64> text {};
    int result = 0;
    if (list->ai_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(list->ai_addr);
        std::array<unsigned, 8> g {};
        // Joins two bytes into each group, high byte first: 0xfe and 0x80 give fe80. Runs of zeros
        // are not shortened, so ::1 comes out as 0:0:0:0:0:0:0:1%0.
        for (std::size_t i = 0; i < g.size(); ++i)
            g[i]
                = (static_cast<unsigned>(a->sin6_addr.s6_addr[2 * i]) << 8) | a->sin6_addr.s6_addr[2 * i + 1];
        std::snprintf(text.data(), text.size(), "%x:%x:%x:%x:%x:%x:%x:%x%%%u", g[0], g[1], g[2], g[3], g[4],
                      g[5], g[6], g[7], a->sin6_scope_id);
        result = kResultV6;
    } else if (list->ai_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
        const auto* b = reinterpret_cast<const unsigned char*>(&a->sin_addr);
        std::snprintf(text.data(), text.size(), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        result = kResultV4;
    } else {
        return 0;
    }
    std::memcpy(out, text.data(), std::strlen(text.data()) + 1);
    return result;
}

// The Internet checksum: the complement of the one's complement sum of big-endian 16-bit words. An
// odd last byte counts as the high half of a word whose low half is 0.
std::uint16_t icmpChecksum(const unsigned char* data, std::size_t size)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += (static_cast<std::uint32_t>(data[i]) << 8) | data[i + 1];
    if (size % 2)
        sum += static_cast<std::uint32_t>(data[size - 1]) << 8;
    // One pass may carry again, hence the loop: 0x2FFFF becomes 0xFFFF + 2 = 0x10001, and that
    // becomes 2.
    while (sum >> 16)
        sum = (sum & 0xFFFFu) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Sends one echo request and waits for the reply that carries its identifier and sequence number.
// 1 when it came in time; 0 for a bad address, a time-out of 0 or less, no socket, a failed send
// or no answer.
int ping(const char* text, int timeoutMs)
{
    if (!text || timeoutMs <= 0)
        return 0;
    sockaddr_in target {};
    target.sin_family = AF_INET;
    if (inet_pton(AF_INET, text, &target.sin_addr) != 1 || target.sin_addr.s_addr == htonl(INADDR_BROADCAST))
        return 0;

    // An unprivileged ping socket where the system allows it, else a raw one.
    bool raw = false;
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP));
    if (!fd.valid()) {
        fd.reset(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
        raw = true;
    }
    if (!fd.valid())
        return 0;

    // Shared by all calls in the process, so pings running at the same time carry different
    // sequence numbers and do not take each other's replies.
    static std::atomic<unsigned> counter { 0 };
    const unsigned serial = counter.fetch_add(1, std::memory_order_relaxed);
    const std::uint16_t sequence = static_cast<std::uint16_t>(serial);
    // The sequence number repeats after 65536 pings; the upper bits of the serial number then
    // change the identifier, so the pair still differs.
    std::uint16_t id = static_cast<std::uint16_t>(static_cast<unsigned>(getpid()) ^ (serial >> 16) ^ 0x5a3c);

    static constexpr char kPayload[] = "Zelqor Ping"; // 11 characters and the NUL
    std::array<unsigned char, 8 + sizeof kPayload> request {};
    request[0] = ICMP_ECHO;
    request[4] = static_cast<unsigned char>(id >> 8);
    request[5] = static_cast<unsigned char>(id);
    request[6] = static_cast<unsigned char>(sequence >> 8);
    request[7] = static_cast<unsigned char>(sequence);
    std::memcpy(request.data() + 8, kPayload, sizeof kPayload);
    // The sum covers the whole message with its own field still 0, so it has to come after the
    // other fields and before bytes 2 and 3 are filled.
    const std::uint16_t sum = icmpChecksum(request.data(), request.size());
    request[2] = static_cast<unsigned char>(sum >> 8);
    request[3] = static_cast<unsigned char>(sum);
    if (sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof target)
        != static_cast<ssize_t>(request.size()))
        return 0;
    if (!raw) {
        // A ping socket's identifier is its local port, set by the system.
        sockaddr_in local {};
        socklen_t len = sizeof local;
        if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
            return 0;
        // Replies carry this number instead of the one written into the request. The socket was
        // not bound by hand, so it is read after sendto, once the system has assigned it.
        id = ntohs(local.sin_port);
    }

    std::array<unsigned char, 2048> reply {};
    // One deadline for the whole loop: unrelated datagrams are skipped without making the wait
    // longer.
    const auto deadline = deadlineAfter(timeoutMs);
    for (;;) {
        const Received r = receiveDatagram(fd.get(), reply.data(), reply.size(), deadline);
        if (r.status == ReceiveStatus::NotYet || r.status == ReceiveStatus::Failed)
            return 0;
        const auto* from = reinterpret_cast<const sockaddr_in*>(&r.from);
        if (r.status != ReceiveStatus::Datagram || from->sin_family != AF_INET
            || from->sin_addr.s_addr != target.sin_addr.s_addr)
            continue;
        // A raw socket sees the IP header, and on loopback also its own request.
        std::size_t offset = 0;
        if (raw) {
            if (r.size < 1)
                continue;
            // The low four bits of the first byte count the IP header in 32-bit words: 0x45 gives
            // 5 * 4 = 20 bytes to skip.
            offset = static_cast<std::size_t>(reply[0] & 0x0Fu) * 4;
        }
        // The eight bytes of the ICMP header are read below, so a shorter message is skipped
        // first.
        if (r.size < offset + 8)
            continue;
        const unsigned char* icmp = reply.data() + offset;
        const std::uint16_t replyId = static_cast<std::uint16_t>((icmp[4] << 8) | icmp[5]);
        const std::uint16_t replySeq = static_cast<std::uint16_t>((icmp[6] << 8) | icmp[7]);
        // A late reply to an earlier ping has another sequence number and is passed over; the wait
        // goes on.
        if (icmp[0] == ICMP_ECHOREPLY && replyId == id && replySeq == sequence)
            return 1;
    }
}

} // namespace

namespace {
// Copies a looked-up name, bounded to the 1025 bytes the caller provides.
void copyHostName(const char* name, char* out)
{
    const std::size_t n = strnlen(name, kHostNameSize - 1);
    std::memcpy(out, name, n);
    out[n] = '\0';
}
} // namespace

// NI_NAMEREQD makes getnameinfo fail where it would otherwise return the address as digits, so 1
// means that a real name was found. On 0 `out` is left as it was.
int hostnameByIpv4(const char* text, char* out)
{
    if (!text || !out)
        return 0;
    sockaddr_in address {};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, text, &address.sin_addr) != 1)
        return 0;
    std::array<char, NI_MAXHOST> name {};
    const auto* sa = reinterpret_cast<const sockaddr*>(&address);
    // The full name first; then, with the session port, the short name of local hosts.
    if (getnameinfo(sa, sizeof address, name.data(), name.size(), nullptr, 0, NI_NAMEREQD) == 0) {
        copyHostName(name.data(), out);
        return 1;
    }
    // `sa` points at this same structure, so the second lookup sees the port.
    address.sin_port = htons(139);
    if (getnameinfo(sa, sizeof address, name.data(), name.size(), nullptr, 0, NI_NAMEREQD | NI_NOFQDN) == 0) {
        copyHostName(name.data(), out);
        return 1;
    }
    return 0;
}

} // namespace prnnet

using namespace prnnet;

extern "C" int NameResolution(const char* host, char* out)
{
    return noThrow(0, [&] { return nameResolution(host, out); });
}

extern "C" int IsValidIpAddrV6(const char16_t* text)
{
    return parseIpv6(text) ? 1 : 0;
}

// Compares the parsed addresses, not the texts: "::1" and "0:0:0:0:0:0:0:1" give 0. The 1 means
// different and says nothing about order; -1 means that at least one text is no address.
extern "C" int IpAddrV6Cmp(const char16_t* a, const char16_t* b)
{
    const auto first = parseIpv6(a);
    const auto second = parseIpv6(b);
    if (!first || !second)
        return -1;
    return sameAddress(*first, *second) ? 0 : 1;
}

extern "C" int IsIPv6Enabled(void)
{
    const UniqueFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.valid())
        return 1;
    // Another failure, such as running out of descriptors, does not show that the protocol is
    // absent, so it counts as enabled.
    return errno == EAFNOSUPPORT ? 0 : 1;
}

extern "C" int IsNetworkConnected(void)
{
    const IfAddrsList list = interfaceAddresses();
    int count = 0;
    for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
        // getifaddrs also lists interfaces without an address; their ifa_addr is null and must be
        // tested before the family is read.
        if (!ifa->ifa_addr || (ifa->ifa_addr->sa_family != AF_INET && ifa->ifa_addr->sa_family != AF_INET6))
            continue;
        const unsigned flags = ifa->ifa_flags;
        if ((flags & IFF_UP) && (flags & IFF_RUNNING) && !(flags & IFF_LOOPBACK))
            ++count;
    }
    return count > 0 ? 1 : 0;
}

extern "C" int PingV4(const char* ipv4, int timeoutMs)
{
    return ping(ipv4, timeoutMs);
}

extern "C" int GetHostnameByIPv4(const char* ipv4, char* out)
{
    return hostnameByIpv4(ipv4, out);
}

extern "C" int FlushNetBiosNameCache(void)
{
    // Fixed program and arguments: nothing from the caller or the environment
    // decides what runs.
    static const char* const argv[] = { "resolvectl", "flush-caches", nullptr };
    // The result is 33 or 2, so a plain test for nonzero would take a failed start for a success.
    return startDetached("/usr/bin/resolvectl", argv);
}
