// The C++ interface of libprnnet's discovery: the search FindSnmpAgentProEx1
// makes (the same requests, counts, pauses, listening time and passes, the
// same sysObjectID filter and texts), keeping every agent that answers
// instead of the first 64 per family, and returning them as values.
//
// It lives in the static library prnnet_search, not in libprnnet.so, whose
// exports are the 43. It shares the discovery lock with the exports linked
// into the same program: one discovery at a time, and none from inside a
// discovery callback. It sends broadcasts and multicasts: run it only on a
// network where that is wanted.
#pragma once

#include "prnnet/prnnet.h"

#include <optional>
#include <string>
#include <vector>

namespace prnnet {

struct DiscoverOptions
{
    std::string community; // empty: the library's default community
    // True: IPv4 requests may use the limited broadcast (SO_BROADCAST when
    // `ipv4Destination` is 255.255.255.255) and IPv6 requests go to ff02::1;
    // false: IPv6 requests go to `ipv6Host`.
    bool broadcast = true;
    std::string ipv4Destination = "255.255.255.255";
    std::string ipv6Host;
    int sendCount = 1; // requests per local address and pass
    int sendPauseMs = 0; // pause after each request when above 0
    int waitMs = 2000; // listening time of a pass
    int passes = 1;
    // Accepted sysObjectIDs, dotted; empty texts are passed over and at most
    // the first 16 others count.
    std::vector<std::string> sysOids;
    bool ipv4 = true; // search IPv4
    bool ipv6 = true; // search IPv6
};

struct FoundAgent
{
    std::string address; // dotted IPv4, or IPv6 text without a scope
    int family = 4; // 4 or 6
    int scope = 0; // IPv6: the scope (interface index) of the reply's source; IPv4: 0
    std::string name; // sysName
    std::string firmware; // enterprise value 1 (firmware version)
    std::string variant; // enterprise value 2 (variant code)
    // The name is the start of a longer sysName (cut to the 63 bytes of the
    // exports' entries, possibly inside a UTF-8 sequence).
    bool nameCut = false;

    // The text a status read or a connection is given: the address, with
    // "%scope" for an IPv6 one.
    std::string host() const
    {
        return family == 6 && scope > 0 ? address + "%" + std::to_string(scope) : address;
    }
};

// Runs the search and returns every accepted agent once per family: IPv4
// first, each family in the order its agents first answered, with the texts
// of an agent's last reply, cut as FindSnmpAgentProEx1 cuts them. Unlike the
// export, a reply longer than 484 bytes is taken (a printer with a long name
// is found, its name cut and marked so). IPv6 agents are those of the last
// pass, as with the export. At most 4096 agents are kept per family: replies
// from further new agents are dropped (those already kept are still updated),
// so a flood of replies cannot make the library hold without bound. nullopt
// when the search could not run: no sysObjectID text, a discovery started from
// inside a discovery, or no memory.
PRNNET_API std::optional<std::vector<FoundAgent>> discoverAgents(const DiscoverOptions& options);

} // namespace prnnet
