// The collecting discovery (FindSnmpAgentPro and its variants): which objects
// each member asks for, and how one reply enters the agent tables.
#pragma once

#include "Discovery.h"

#include <functional>
#include <sys/socket.h>
#include <vector>

namespace prnnet {

enum class ProMember { Pro, ProNbn, Ex1, Ex2, Ex2Nbn };

struct ProSpec
{
    std::vector<const char*> objects; // asked for, in this order
    unsigned needV4 = 0; // scratch flags an IPv4 reply must carry
    unsigned needV6 = 0;
    bool lookUpV4 = false; // IPv4 names from a host-name lookup
    MemberTexts texts = MemberTexts::None;
};

ProSpec proSpec(ProMember member);

struct ProReplyContext
{
    const ProSpec& spec;
    const SysOidList& accepted;
    // A null table: that family is not searched, its replies are passed over.
    AgentTableV4* tableV4;
    AgentTableV6* tableV6;
    ReplyScratch& scratch;
    // Starts the name lookup of an accepted IPv4 agent (NBN members).
    std::function<void(const char* address)> lookUp;
    // Largest reply read (see ProCollect).
    std::size_t receiveSize = kDiscoveryReceive;
};

// Judges one reply from `from` and adds or updates its agent. True when accepted.
bool acceptProReply(ProReplyContext& context, const unsigned char* data, std::size_t size,
                    const sockaddr_storage& from);

// The arguments every Pro member takes, as the caller gave them.
struct ProArgs
{
    const char* community;
    int broadcast;
    const char* ipv4Dest;
    const char* ipv6Host;
    int sendCount;
    int sendPauseMs;
    int waitMs;
    int passes;
    const char* sysOids;
};

// Where a search collects and how it hands over. A null table means no search
// of that family; each family's table bounds the agents it keeps. The two
// functions get every entry in use after the last pass, on the calling
// thread, IPv4 first (the IPv6 ones only while the IPv6 search is on).
struct ProCollect
{
    AgentTableV4* tableV4 = nullptr;
    AgentTableV6* tableV6 = nullptr;
    // Each entry with whether its name is the start of a longer one.
    std::function<void(const AGENT_INFO&, bool nameCut)> deliverV4;
    std::function<void(const AGENT_INFO_V6&, bool nameCut)> deliverV6;
    // Largest reply taken. The exports keep the 484 bytes every SNMPv1 agent
    // must accept (a longer datagram is a failed receive for them); the C++
    // interface takes any datagram, so a printer with a long name is found
    // and its name cut.
    std::size_t receiveSize = kDiscoveryReceive;
};

// The collecting search, written once for the exports (the library's 64-entry
// tables and the caller's callbacks) and the C++ interface (larger tables of
// its own). Holds the discovery lock for the whole call. 0 when refused (a
// discovery inside a discovery) or when the sysObjectID list holds no text;
// else 1.
int runProSearch(ProMember member, const ProArgs& args, const ProCollect& collect);

} // namespace prnnet
