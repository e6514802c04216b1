// IPv6 search in two phases over the same local addresses: which agents are
// of an accepted type, then their names. Both phases are read by one poll loop
// on the calling thread, where the callback runs too.
#include "Datagram.h"
#include "Discovery.h"
#include "NoThrow.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>

namespace prnnet {

namespace {

// The sockets of one phase. `sockets` owns the descriptors and closes them with the phase,
// `waiting` holds the same descriptors for poll, and `open` counts the entries not yet set to -1.
struct Phase
{
    std::vector<UniqueFd> sockets;
    std::vector<pollfd> waiting;
    std::size_t open = 0;
};

// Sends the request from every local address to the destination.
Phase startPhase(const std::vector<LocalIpv6>& locals, const sockaddr_in6& target,
                 const unsigned char* request, int length)
{
    Phase phase;
    const bool multicast = IN6_IS_ADDR_MULTICAST(&target.sin6_addr);
    for (const LocalIpv6& local : locals) {
        UniqueFd fd = discoverySocket(AF_INET6, 1);
        // An address whose socket cannot be opened or bound is left out and the others go on. If
        // none remains, `open` is 0 and runPhase returns at once.
        if (!fd.valid())
            continue;
        if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&local.address), sizeof local.address) != 0)
            continue;
        // A copy for each address, since the scope set below belongs to one interface.
        sockaddr_in6 to = target;
        if (multicast) {
            const unsigned index = local.interfaceIndex;
            setsockopt(fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
            // A link-local group such as ff02::1 exists on every link, so it needs the interface
            // as its scope; a scope the target already has is kept.
            if (IN6_IS_ADDR_MC_LINKLOCAL(&to.sin6_addr) && to.sin6_scope_id == 0)
                to.sin6_scope_id = index;
        }
        if (length > 0)
            sendto(fd.get(), request, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to);
        phase.waiting.push_back(pollfd { fd.get(), POLLIN, 0 });
        phase.sockets.push_back(std::move(fd));
    }
    phase.open = phase.waiting.size();
    return phase;
}

// Reads the phase until the deadline, or until every socket is done. `take`
// returns true when its socket has what it waited for.
template<class Take> void runPhase(Phase& phase, Clock::time_point deadline, bool endAfterFirst, Take take)
{
    // As large as the longest reply accepted; a longer one comes back as Truncated and is skipped
    // below.
    std::array<unsigned char, kDiscoveryReceive> reply {};
    while (phase.open > 0) {
        const int ready = poll(phase.waiting.data(), phase.waiting.size(), remainingMs(deadline));
        // An interrupted wait does not end the phase; it goes on to the deadline check.
        if (ready < 0 && errno != EINTR)
            break;
        for (pollfd& p : phase.waiting) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            // Reads until the queue is empty, since one wake-up may stand for many replies.
            for (;;) {
                const Received r = readDatagram(p.fd, reply.data(), reply.size());
                if (r.status == ReceiveStatus::NotYet)
                    break;
                if (r.status == ReceiveStatus::Failed) {
                    // poll ignores negative descriptors, so a finished socket keeps its place in
                    // the array without being reported again.
                    p.fd = -1;
                    --phase.open;
                    break;
                }
                if (r.status == ReceiveStatus::Truncated || r.from.ss_family != AF_INET6)
                    continue;
                // With one host, the first reply `take` accepts finishes the socket. A multicast
                // search reads on until the deadline, because more agents may answer. A refused
                // reply never finishes the socket.
                if (take(reinterpret_cast<const sockaddr_in6&>(r.from), reply.data(), r.size)
                    && endAfterFirst) {
                    p.fd = -1;
                    --phase.open;
                    break;
                }
            }
        }
        if (remainingMs(deadline) == 0)
            break;
    }
    // Without sockets to read (none, or all done early) the phase is over.
}

// Returns 0 when the search could not start: refused, no usable sysObjectID, no list of local
// addresses or no destination. Returns 1 once it ran, even if no agent was found.
int findV6(bool single, const char* community, int multicast, const char* ipv6Host, int waitMs,
           const char* sysOids, int unused, AGENT_CALLBACK_V6 callback)
{
    // Held until the function returns, and so through the callbacks too; taken before the shared
    // state is touched.
    DiscoveryCall guard;
    if (!guard.admitted())
        return 0;
    DiscoveryState& state = discoveryState();
    state.slots.v6 = callback;
    state.unusedV6Argument = unused;
    const SysOidList accepted = single ? encodeOneSysOid(sysOids) : encodeSysOidList(sysOids);
    if (accepted.count == 0)
        return 0;
    buildClassicRequests(community, state.requests);

    const auto locals = localIpv6Addresses();
    // With multicast set, the host argument is ignored.
    const char* node = multicast ? "ff02::01" : ipv6Host;
    // Without a host there is no destination.
    if (!locals || !node || !*node)
        return 0;
    const AddrInfoList dest = resolve(node, "161", AF_INET6, SOCK_DGRAM);
    if (!dest)
        return 0;
    sockaddr_in6 target {};
    // Only the first address the name resolves to is searched.
    std::memcpy(&target, dest->ai_addr, sizeof target);

    std::mutex resultLock;
    AgentTableV6& table = state.tableV6;
    table.clear();
    // Each phase gets half of the time: 5001 ms gives 2500 ms each, and a negative wait counts as
    // 0.
    const int half = (waitMs > 0 ? waitMs : 0) / 2;
    const bool unicast = multicast == 0;

    {
        Phase phase = startPhase(*locals, target, state.requests.sysOid.data(), state.requests.sysOidLength);
        runPhase(phase, deadlineAfter(half), unicast,
                 [&](const sockaddr_in6& from, const unsigned char* data, std::size_t size) {
                     if (!classicMatch(data, size, accepted))
                         return false;
                     const std::lock_guard lock(resultLock);
                     // Entered without a name; the second phase fills it in.
                     table.addOrUpdate(from.sin6_addr, static_cast<int>(from.sin6_scope_id),
                                       MemberTexts::None, AgentFields(), true);
                     return true;
                 });
    }
    if (table.empty())
        return 1;

    {
        // The sockets of the first phase closed with its block, so this one opens new ones. It
        // asks the same target again, not each agent found.
        Phase phase
            = startPhase(*locals, target, state.requests.sysName.data(), state.requests.sysNameLength);
        runPhase(phase, deadlineAfter(half), unicast,
                 [&](const sockaddr_in6& from, const unsigned char* data, std::size_t size) {
                     const std::lock_guard lock(resultLock);
                     // Only agents accepted in the first phase can get a name; a reply from
                     // another address is ignored.
                     AGENT_INFO_V6* entry = table.find(from.sin6_addr);
                     // sizeof does not evaluate its operand, so this line is fine even when
                     // `entry` is null.
                     char name[sizeof entry->name] {};
                     if (!entry || !readSysName(data, size, name, sizeof name))
                         return false;
                     copyText(entry->name, name);
                     return true;
                 });
    }

    for (const AGENT_INFO_V6& e : table.entries()) {
        // Used entries come first, so the first unused one ends the list. Agents that sent no name
        // are reported as well.
        if (!e.inUse)
            break;
        const std::lock_guard lock(resultLock);
        if (callback)
            callback(e.address, e.scope, e.name);
    }
    return 1;
}

} // namespace

} // namespace prnnet

using namespace prnnet;

// Takes the sysObjectID text as a single identifier, while FindSnmpAgentExV6 reads a list;
// otherwise both run the same search. The 0 given to noThrow equals the result of a search that
// could not start.
extern "C" int FindSnmpAgentV6(const char* community, int multicast, const char* ipv6Host, int waitMs,
                               const char* sysOid, int unused, AGENT_CALLBACK_V6 callback)
{
    return noThrow(
        0, [&] { return findV6(true, community, multicast, ipv6Host, waitMs, sysOid, unused, callback); });
}

extern "C" int FindSnmpAgentExV6(const char* community, int multicast, const char* ipv6Host, int waitMs,
                                 const char* sysOids, int unused, AGENT_CALLBACK_V6 callback)
{
    return noThrow(
        0, [&] { return findV6(false, community, multicast, ipv6Host, waitMs, sysOids, unused, callback); });
}
