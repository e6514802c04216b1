/*
 * Runs SNMP gets and sets over UDP port 161, without resending. The general exchange uses a
 * connected socket and takes the first datagram; the IPv4 get uses an unconnected socket and
 * passes over other senders; the IPv6 get sends from many local addresses and polls all their
 * sockets together. Each path builds its request with buildRequest before sending, and hands
 * replies to parseMessage, which calls the sink on the caller's thread. The exported functions
 * wrap these and turn results into 1 or 0.
 */
#include "SnmpOperations.h"

#include "Datagram.h"
#include "NoThrow.h"
#include "prnnet/prnnet.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <vector>

namespace prnnet {

namespace {

constexpr std::size_t kMaxV4Reply = 1024;
constexpr std::size_t kMaxV6Sources = 32;

bool isFe80One(const in6_addr& a)
{
    static const unsigned char fe80one[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    return std::memcmp(a.s6_addr, fe80one, sizeof fe80one) == 0;
}

// A socket bound to one local IPv6 address that has sent the request to the agent.
UniqueFd sendFrom(const ifaddrs& local, const addrinfo& agent, const unsigned char* request, int length)
{
    sockaddr_in6 source {};
    // Copied so that port and scope can change without touching the list. Port 0 lets the system
    // pick a free one.
    std::memcpy(&source, local.ifa_addr, sizeof source);
    source.sin6_port = 0;
    // A link-local address means nothing without its interface, and bind refuses one with no scope
    // on Linux.
    if (IN6_IS_ADDR_LINKLOCAL(&source.sin6_addr) && source.sin6_scope_id == 0)
        source.sin6_scope_id = if_nametoindex(local.ifa_name);

    UniqueFd fd(socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
        return UniqueFd();
    const ssize_t sent
        = sendto(fd.get(), request, static_cast<std::size_t>(length), 0, agent.ai_addr, agent.ai_addrlen);
    if (sent != length)
        return UniqueFd();
    return fd;
}

VarbindSink sinkFor(SNMP_VARBIND_CALLBACK callback)
{
    // A lambda around a null callback would make a non-empty sink, and parseMessage would call it.
    if (!callback)
        return VarbindSink();
    return [callback](const unsigned char* oid, int oidLen, unsigned char tag, const unsigned char* value,
                      int valueLen) { callback(oid, oidLen, tag, value, valueLen); };
}

} // namespace

// Connecting a datagram socket sends nothing, so success does not show that an agent is there. It
// fixes the peer: send needs no address, and datagrams from other senders are not delivered.
UniqueFd connectToAgent(const char* host)
{
    AddrInfoList list = resolve(host, "161", AF_UNSPEC, SOCK_DGRAM);
    if (!list)
        return UniqueFd();
    UniqueFd fd(socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol));
    if (!fd.valid())
        return UniqueFd();
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0)
            return fd;
    }
    return UniqueFd();
}

// A reply with a non-zero error-status gives false, but its bindings have already gone to the sink
// by then, since parsing comes before this test.
bool snmpExchange(const char* host, const char* community, int timeoutMs, int count, const char* const* oids,
                  const SetValues* set, const VarbindSink& sink)
{
    std::array<unsigned char, kMaxRequestSize> reply {};
    unsigned char errorStatus = 0xFF;
    return exchangeOnce(host, community, timeoutMs, count, oids, set, sink, reply, errorStatus)
        && errorStatus == 0;
}

bool exchangeOnce(const char* host, const char* community, int timeoutMs, int count, const char* const* oids,
                  const SetValues* set, const VarbindSink& sink, std::span<unsigned char> reply,
                  unsigned char& errorStatus)
{
    if (!host)
        return false;
    // Null makes buildRequest use the default community. A set keeps its empty one and sends it as
    // it is.
    if (!set && community && !*community)
        community = nullptr;
    std::array<unsigned char, kMaxRequestSize> request {};
    const int length = buildRequest(count, oids, set, community, request.data());
    if (length <= 0)
        return false;

    const UniqueFd fd = connectToAgent(host);
    if (!fd.valid())
        return false;
    if (send(fd.get(), request.data(), static_cast<std::size_t>(length), MSG_NOSIGNAL) != length)
        return false;

    // Only the first datagram counts: a malformed one ends the wait with 0.
    const Received r = receiveDatagram(fd.get(), reply.data(), reply.size(), deadlineAfter(timeoutMs));
    if (r.status != ReceiveStatus::Datagram || r.size == 0)
        return false;
    // Reset so that a reply malformed before this field does not leave the caller an older status.
    errorStatus = 0xFF;
    MessageHeader header;
    header.errorStatus = &errorStatus;
    return parseMessage(reply.data(), static_cast<int>(r.size), false, header, set ? VarbindSink() : sink);
}

bool snmpGetV4(const char* ipv4, const char* community, int count, const char* const* oids, int timeoutMs,
               const VarbindSink& sink)
{
    if (!ipv4)
        return false;
    sockaddr_in agent {};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(161);
    // Takes dotted decimal only; a host name fails here without a lookup.
    if (inet_pton(AF_INET, ipv4, &agent.sin_addr) != 1)
        return false;

    // Left unconnected, so any sender can reach it; the loop below therefore compares each sender
    // with the agent.
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in any {};
    any.sin_family = AF_INET;
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return false;
    std::array<unsigned char, kMaxRequestSize> request {};
    const int length = buildRequest(count, oids, nullptr, community, request.data());
    if (length <= 0)
        return false;
    if (sendto(fd.get(), request.data(), static_cast<std::size_t>(length), 0,
               reinterpret_cast<const sockaddr*>(&agent), sizeof agent)
        != length)
        return false;

    std::array<unsigned char, kMaxV4Reply> reply {};
    // Set once for all rounds, so datagrams from others cannot stretch the wait.
    const auto deadline = deadlineAfter(timeoutMs);
    for (;;) {
        const Received r = receiveDatagram(fd.get(), reply.data(), reply.size(), deadline);
        if (r.status == ReceiveStatus::NotYet || r.status == ReceiveStatus::Failed)
            return false;
        // Someone else's datagram is passed over; the wait goes on.
        if (!sameSender(r.from, reinterpret_cast<const sockaddr*>(&agent)))
            continue;
        // Comes after the sender test, so an oversized datagram from someone else does not end the
        // wait.
        if (r.status == ReceiveStatus::Truncated)
            return false;
        // Whether it parses or not, a reply came.
        parseMessage(reply.data(), static_cast<int>(r.size), false, MessageHeader(), sink);
        return true;
    }
}

// Returns true even if no socket could send or no reply came; false means that it failed before
// the sending began. What came back shows only through the sink.
bool snmpGetV6(const char* host, const char* community, int count, const char* const* oids, int timeoutMs,
               const VarbindSink& sink)
{
    if (!host)
        return false;
    const IfAddrsList local = interfaceAddresses();
    if (!local)
        return false;
    const AddrInfoList agent = resolve(host, "161", AF_INET6, SOCK_DGRAM);
    if (!agent)
        return false;
    std::array<unsigned char, kMaxRequestSize> request {};
    const int length = buildRequest(count, oids, nullptr, community, request.data());
    if (length <= 0)
        return false;

    // The request leaves from every local address, so it finds its way out of
    // whichever interface leads to the agent.
    std::vector<UniqueFd> sockets;
    for (const ifaddrs* ifa = local.get(); ifa && sockets.size() < kMaxV6Sources; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        const auto* address = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
        if (IN6_IS_ADDR_LOOPBACK(&address->sin6_addr) || isFe80One(address->sin6_addr))
            continue;
        UniqueFd fd = sendFrom(*ifa, *agent, request.data(), length);
        if (fd.valid())
            sockets.push_back(std::move(fd));
    }

    // Each socket waits for its own one reply, all in one poll loop.
    std::vector<pollfd> waiting;
    waiting.reserve(sockets.size());
    for (const UniqueFd& fd : sockets)
        waiting.push_back(pollfd { fd.get(), POLLIN, 0 });
    // Counts the sockets still without an outcome. With none, the loop is skipped.
    std::size_t open = waiting.size();
    std::array<unsigned char, kMaxRequestSize> reply {};
    const auto deadline = deadlineAfter(timeoutMs);
    while (open > 0) {
        const int ready = poll(waiting.data(), waiting.size(), remainingMs(deadline));
        // An interrupted poll goes on; the deadline test at the end of the loop decides whether
        // there is another round.
        if (ready < 0 && errno != EINTR)
            break;
        for (pollfd& p : waiting) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            const Received r = readDatagram(p.fd, reply.data(), reply.size());
            if (r.status == ReceiveStatus::NotYet)
                continue;
            // A failed receive has no sender to compare and retires the socket. A stranger's
            // datagram leaves it waiting.
            if (r.status != ReceiveStatus::Failed && !sameSender(r.from, agent->ai_addr))
                continue;
            // A truncated reply is not parsed but still uses up its socket's turn.
            if (r.status == ReceiveStatus::Datagram)
                parseMessage(reply.data(), static_cast<int>(r.size), false, MessageHeader(), sink);
            p.fd = -1; // poll passes over it from now on
            --open;
        }
        // Tested after the ready sockets are served, so replies already in are taken even when the
        // time is up.
        if (remainingMs(deadline) == 0)
            break;
    }
    return true;
}

} // namespace prnnet

using namespace prnnet;

extern "C" int SNMPGetOperation(const char* host, const char* community, int timeoutMs, int count,
                                const char* const* oids, SNMP_VARBIND_CALLBACK callback)
{
    return noThrow(0, [&] {
        return snmpExchange(host, community, timeoutMs, count, oids, nullptr, sinkFor(callback)) ? 1 : 0;
    });
}

extern "C" int SNMPSetOperation(const char* host, const char* community, int timeoutMs, int count,
                                const char* const* oids, const unsigned char* const* values,
                                const signed char* lengths, const unsigned char* tags)
{
    const SetValues set { values, lengths, tags };
    if (!values || !lengths || !tags)
        return 0;
    return noThrow(0, [&] {
        return snmpExchange(host, community, timeoutMs, count, oids, &set, VarbindSink()) ? 1 : 0;
    });
}

// 1 means that the agent answered, even with a reply that could not be parsed.
extern "C" int SNMPGetV4(const char* ipv4, const char* community, int count, const char* const* oids,
                         int timeoutMs, SNMP_VARBIND_CALLBACK callback)
{
    return noThrow(
        0, [&] { return snmpGetV4(ipv4, community, count, oids, timeoutMs, sinkFor(callback)) ? 1 : 0; });
}

extern "C" int SNMPGetV6(const char* host, const char* community, int count, const char* const* oids,
                         int timeoutMs, SNMP_VARBIND_CALLBACK callback)
{
    return noThrow(
        0, [&] { return snmpGetV6(host, community, count, oids, timeoutMs, sinkFor(callback)) ? 1 : 0; });
}

// length is the room in out on entry, at least 6, and the address size on success. On 0 both are
// left untouched.
extern "C" int GetRemotePhysAddress(const char* host, const char* community, int timeoutMs, int ifIndex,
                                    unsigned char* out, int* length)
{
    constexpr int kMinOutput = 6;
    if (!out || !length || *length < kMinOutput)
        return 0;
    return noThrow(0, [&] {
        char oid[48];
        // The prefix takes 20 characters and an int at most 11, so 48 hold it with the terminator.
        // A negative index puts a minus sign in the text, and encodeOid refuses it.
        std::snprintf(oid, sizeof oid, "1.3.6.1.2.1.2.2.1.6.%d", ifIndex);
        const char* const oids[] = { oid };
        std::array<unsigned char, 8> address {};
        int taken = 0;
        const VarbindSink take
            = [&](const unsigned char*, int, unsigned char, const unsigned char* value, int valueLen) {
                  // A value over 8 bytes is ignored; if no other arrives, taken stays 0 and the
                  // call fails.
                  if (valueLen > static_cast<int>(address.size()))
                      return;
                  if (valueLen > 0)
                      std::memcpy(address.data(), value, static_cast<std::size_t>(valueLen));
                  taken = valueLen;
              };
        // A reply without an address, or with one too long for the caller, fails: 8 bytes with
        // room for 6 copies nothing.
        if (!snmpExchange(host, community, timeoutMs, 1, oids, nullptr, take) || taken == 0
            || taken > *length)
            return 0;
        std::memcpy(out, address.data(), static_cast<std::size_t>(taken));
        *length = taken;
        return 1;
    });
}
