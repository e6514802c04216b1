// The C++ discovery interface: the collecting search of FindSnmpAgentProEx1
// into tables of its own, larger than the library's 64 entries.
#include "prnnet/Discover.h"

#include "DiscoveryLimits.h"
#include "ProDiscovery.h"

#include <arpa/inet.h>
#include <cstring>

namespace prnnet {

namespace {

// The exports' form of the list: NUL-ended texts, ended by an empty one.
std::string sysOidMultiString(const std::vector<std::string>& sysOids)
{
    std::string list;
    for (const std::string& oid : sysOids) {
        const std::size_t length = std::strlen(oid.c_str());
        if (length == 0)
            continue;
        list.append(oid.c_str(), length);
        list += '\0';
    }
    list += '\0';
    return list;
}

// Larger than any UDP datagram: every reply is taken whole.
constexpr std::size_t kAnyDatagram = 65536;

FoundAgent foundV4(const AGENT_INFO& e, bool nameCut)
{
    return FoundAgent { e.address, 4, 0, e.name, e.texts.ex1.firmware, e.texts.ex1.variant, nameCut };
}

FoundAgent foundV6(const AGENT_INFO_V6& e, bool nameCut)
{
    char text[INET6_ADDRSTRLEN] {};
    inet_ntop(AF_INET6, e.address, text, sizeof text);
    return FoundAgent { text, 6, e.scope, e.name, e.texts.ex1.firmware, e.texts.ex1.variant, nameCut };
}

} // namespace

std::optional<std::vector<FoundAgent>> discoverAgents(const DiscoverOptions& options)
{
    try {
        const std::string list = sysOidMultiString(options.sysOids);
        const ProArgs args { options.community.c_str(),
                             options.broadcast ? 1 : 0,
                             options.ipv4Destination.c_str(),
                             options.ipv6Host.c_str(),
                             options.sendCount,
                             options.sendPauseMs,
                             options.waitMs,
                             options.passes,
                             list.c_str() };
        // The room of each table is reserved, not touched: pages are only
        // used as agents arrive.
        AgentTableV4 tableV4(kDiscoverMaxPerFamily);
        AgentTableV6 tableV6(kDiscoverMaxPerFamily);
        std::vector<FoundAgent> found;
        ProCollect collect;
        collect.tableV4 = options.ipv4 ? &tableV4 : nullptr;
        collect.tableV6 = options.ipv6 ? &tableV6 : nullptr;
        collect.deliverV4 = [&found](const AGENT_INFO& e, bool cut) { found.push_back(foundV4(e, cut)); };
        collect.deliverV6 = [&found](const AGENT_INFO_V6& e, bool cut) { found.push_back(foundV6(e, cut)); };
        collect.receiveSize = kAnyDatagram;
        if (!runProSearch(ProMember::Ex1, args, collect))
            return std::nullopt;
        return found;
    } catch (...) {
        // No exception crosses the library's boundary.
        return std::nullopt;
    }
}

} // namespace prnnet
