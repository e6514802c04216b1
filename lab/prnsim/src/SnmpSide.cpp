/*
 * Answers SNMP requests over UDP for one printer. Each bind address has its own socket for
 * unicast, and with broadcast on there is also one wildcard socket per address family. Both
 * reading paths end in answer, which applies the faults and sends the reply at once or from a
 * timer. Requests are dropped until a model is set, although the sockets are bound and watched
 * from construction on. Replies to broadcasts leave through a unicast socket, so they carry the
 * printer's own address.
 */
#include "SnmpSide.h"

#include "prnsim/Agent.h"
#include "prnsim/Simulator.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <string_view>
#include <sys/epoll.h>

namespace prnsim {

namespace {

constexpr size_t kMaxDelayedReplies = 1024; // per printer, for fault delay
// Enough for the largest ordinary UDP payload, 65507 bytes over IPv4 and 65527 over IPv6.
constexpr size_t kDatagramRoom = 65536;
constexpr int kReadRounds = 64; // datagrams per wake-up, so one socket cannot starve the rest

} // namespace

SnmpSide::SnmpSide(Loop& loop, const PrinterSettings& settings, bool reuse)
    : m_loop(loop)
    , m_directed(settings.directedBroadcast)
{
    for (const std::string& text : settings.bind) {
        auto parsed = parseAddress(text);
        if (!parsed)
            throw StartError("printer " + settings.name + ": bad bind address \"" + text + "\"");
        auto ep = std::make_unique<Endpoint>(*this, *parsed);
        ep->address.setPort(settings.snmpPort);
        std::string error;
        ep->fd = bindSocket(ep->address, SOCK_DGRAM, reuse, error);
        if (!ep->fd)
            throw StartError("printer " + settings.name + ": cannot bind SNMP (udp) "
                             + sockaddrText(ep->address.ss) + ": " + error);
        // The loop keeps this pointer; the endpoint is held by unique_ptr so that it stays in
        // place when the vector grows.
        m_loop.add(ep->fd.get(), EPOLLIN, ep.get());
        m_endpoints.push_back(std::move(ep));
    }
    // Must follow the binding above: with port 0 the listener takes the port the system gave the
    // first endpoint.
    if (settings.broadcast)
        listenForBroadcasts(settings.name, settings.snmpPort == 0 ? firstPort() : settings.snmpPort);
}

SnmpSide::~SnmpSide()
{
    *m_alive = false;
}

uint16_t SnmpSide::firstPort() const
{
    return m_endpoints.empty() ? 0 : m_endpoints.front()->address.port();
}

std::string SnmpSide::endpoints(const std::string& name) const
{
    std::string out;
    for (const auto& ep : m_endpoints)
        out += name + " snmp " + ep->address.text + " " + std::to_string(ep->address.port()) + "\n";
    return out;
}

void SnmpSide::listenForBroadcasts(const std::string& printer, uint16_t port)
{
    // A set, so two IPv4 addresses and one IPv6 address give two listeners, not three. Endpoints
    // bound to the wildcard address add none.
    std::set<int> families;
    for (const auto& ep : m_endpoints) {
        if (!ep->address.wildcard())
            families.insert(ep->address.family());
    }
    for (int family : families) {
        auto bs = std::make_unique<BroadcastSocket>(*this, family);
        Address any;
        any.ss.ss_family = static_cast<sa_family_t>(family);
        any.len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        any.setPort(port);
        std::string error;
        // Reuse is always on here, since the listeners of several printers bind the same wildcard
        // address and port.
        bs->fd = bindSocket(any, SOCK_DGRAM, true, error);
        if (!bs->fd)
            throw StartError("printer " + printer + ": cannot bind the broadcast listener "
                             + sockaddrText(any.ss) + ": " + error);
        // Asks for the destination address and interface with every datagram. Without them
        // readBroadcasts cannot tell a broadcast from unicast and drops everything.
        const int on = 1;
        if (family == AF_INET)
            setsockopt(bs->fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        else
            setsockopt(bs->fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
        m_loop.add(bs->fd.get(), EPOLLIN, bs.get());
        m_broadcast.push_back(std::move(bs));
    }
}

void SnmpSide::readDatagrams(Endpoint& ep)
{
    std::vector<uint8_t> buf(kDatagramRoom);
    for (int round = 0; round < kReadRounds; ++round) {
        sockaddr_storage peer {};
        iovec iov { buf.data(), buf.size() };
        // Set up afresh each round, because recvmsg overwrites the name length and the flags.
        msghdr msg {};
        msg.msg_name = &peer;
        msg.msg_namelen = sizeof peer;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = recvmsg(ep.fd.get(), &msg, MSG_DONTWAIT);
        if (n < 0)
            return;
        // A cut-off datagram cannot be parsed, so it is skipped and the next one read.
        if (msg.msg_flags & MSG_TRUNC)
            continue;
        answer(ep.fd.get(), std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), peer,
               msg.msg_namelen, false);
    }
}

void SnmpSide::readBroadcasts(BroadcastSocket& bs)
{
    std::vector<uint8_t> buf(kDatagramRoom);
    for (int round = 0; round < kReadRounds; ++round) {
        sockaddr_storage peer {};
        iovec iov { buf.data(), buf.size() };
        // The CMSG macros read cmsghdr structures in place, hence the alignment.
        alignas(cmsghdr) std::array<char, 256> control {};
        msghdr msg {};
        msg.msg_name = &peer;
        msg.msg_namelen = sizeof peer;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        const ssize_t n = recvmsg(bs.fd.get(), &msg, MSG_DONTWAIT);
        if (n < 0)
            return;
        if (msg.msg_flags & MSG_TRUNC)
            continue;
        // Only requests sent to everyone (with directed-broadcast also to the
        // subnet of one of the printer's addresses), arriving on an interface
        // that carries one of the printer's addresses; unicast has its own socket.
        bool everyone = false;
        unsigned ifindex = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info {};
                // Copied out because CMSG_DATA is not guaranteed to be aligned for the structure.
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                // The broadcast and multicast tests want host byte order, while subnetBroadcast
                // takes the address as it came, in network order.
                const uint32_t dst = ntohl(info.ipi_addr.s_addr);
                everyone = dst == INADDR_BROADCAST || IN_MULTICAST(dst)
                    || (m_directed && subnetBroadcast(info.ipi_addr.s_addr));
                ifindex = static_cast<unsigned>(info.ipi_ifindex);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info {};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                everyone = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
                ifindex = info.ipi6_ifindex;
            }
        }
        if (!everyone)
            continue;
        const std::span<const uint8_t> request(buf.data(), static_cast<size_t>(n));
        const Endpoint* from = replyEndpoint(bs.family, ifindex, peer);
        if (!from)
            continue;
        const auto now = Clock::now();
        // Sender and content hash together identify a request, so that a copy arriving by another
        // interface can be recognised.
        const size_t hash = std::hash<std::string_view> {}(
            std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
        // Entries are added in order of time, so the expired ones, older than 100 ms, are all at
        // the front.
        while (!bs.answered.empty() && now - bs.answered.front().at > std::chrono::milliseconds(100))
            bs.answered.pop_front();
        // Searched from the newest. If a request was answered on interface 2, the same bytes on
        // interface 3 are dropped as a copy, but on interface 2 again they count as a resend and
        // are answered.
        const auto last = std::find_if(bs.answered.rbegin(), bs.answered.rend(), [&](const auto& r) {
            return r.hash == hash && sameSender(r.sender, peer);
        });
        if (last != bs.answered.rend() && last->ifindex != ifindex)
            continue; // the same packet, seen on a second interface
        // Bounds the list at 64 entries during a burst, at the cost of forgetting the oldest
        // early.
        if (bs.answered.size() >= 64)
            bs.answered.pop_front();
        bs.answered.push_back({ now, peer, hash, ifindex });
        answer(from->fd.get(), request, peer, msg.msg_namelen, true);
    }
}

bool SnmpSide::subnetBroadcast(in_addr_t destination) const
{
    // A broadcast value of 0 marks an address without one and must not match.
    return std::any_of(m_endpoints.begin(), m_endpoints.end(), [&](const auto& ep) {
        return ep->address.family() == AF_INET && ep->address.broadcast != 0
            && ep->address.broadcast == destination;
    });
}

// Answers from the printer's address on the interface the request came in
// by; a request of this host's own comes in as the loopback copy, on the
// sender's interface, and is answered from the first address.
const SnmpSide::Endpoint* SnmpSide::replyEndpoint(int family, unsigned ifindex,
                                                  const sockaddr_storage& peer) const
{
    for (const auto& ep : m_endpoints) {
        // Index 0 means the interface is unknown; without this test it would match an endpoint
        // whose own index is 0.
        if (ep->address.family() == family && ifindex != 0 && ep->address.ifindex == ifindex)
            return ep.get();
    }
    // A request from another host, on an interface with none of the printer's addresses, gets no
    // answer.
    if (!isLocalSender(peer))
        return nullptr;
    for (const auto& ep : m_endpoints) {
        if (ep->address.family() == family && !ep->address.wildcard())
            return ep.get();
    }
    return nullptr;
}

void SnmpSide::answer(int replyFd, std::span<const uint8_t> request, const sockaddr_storage& peer,
                      socklen_t peerLen, bool toEveryone)
{
    if (!m_model)
        return;
    const Faults& faults = m_model->settings().faults;
    // The silentUnicast fault drops only direct requests; broadcasts are still answered, so the
    // printer can be found but not queried.
    if (faults.silent || (faults.silentUnicast && !toEveryone) || m_model->down())
        return;
    // Built on arrival, so a delayed reply shows the printer's state at the time of the request,
    // not at the time of sending.
    auto reply = answerDatagram(request, *m_model, m_model->agentOptions());
    if (!reply)
        return;
    if (faults.delayMs == 0) {
        sendReply(replyFd, *reply, peer, peerLen);
        return;
    }
    // With 1024 replies waiting, further requests are dropped as if lost on the way, until a timer
    // fires and frees a place.
    if (m_delayed >= kMaxDelayedReplies)
        return;
    ++m_delayed;
    // Everything is captured by value, as the caller's buffer and peer address are gone when the
    // timer fires. The shared flag outlives this object and is checked before any member,
    // including the descriptor's owner, is relied on.
    m_loop.after(faults.delayMs,
                 [this, alive = m_alive, replyFd, bytes = std::move(*reply), peer, peerLen]() {
                     if (!*alive)
                         return;
                     --m_delayed;
                     sendReply(replyFd, bytes, peer, peerLen);
                 });
}

void SnmpSide::sendReply(int fd, const ber::Bytes& reply, const sockaddr_storage& peer,
                         socklen_t peerLen) const
{
    // Read at sending time, so a reload during the delay still decides between one copy and two.
    const int copies = m_model->settings().faults.twice ? 2 : 1;
    for (int i = 0; i < copies; ++i)
        sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&peer), peerLen);
}

} // namespace prnsim
