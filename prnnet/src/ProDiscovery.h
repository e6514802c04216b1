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
    AgentTableV4& tableV4;
    AgentTableV6& tableV6;
    ReplyScratch& scratch;
    // Starts the name lookup of an accepted IPv4 agent (NBN members).
    std::function<void(const char* address)> lookUp;
};

// Judges one reply from `from` and adds or updates its agent. True when accepted.
bool acceptProReply(ProReplyContext& context, const unsigned char* data, std::size_t size,
                    const sockaddr_storage& from);

} // namespace prnnet
