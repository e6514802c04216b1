// The SNMPv1 agent's logic, free of sockets: one request datagram in, the
// reply datagram (if any) out.
#pragma once

#include "prnsim/Snmp.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace prnsim {

struct MibObject
{
    ber::Bytes oid; // content bytes of the OBJECT IDENTIFIER
    uint8_t tag = ber::kNull;
    ber::Bytes value;
};

// What the agent answers from.
class MibView
{
public:
    virtual ~MibView() = default;
    // The objects as they are now, in OBJECT IDENTIFIER order.
    virtual std::vector<MibObject> objects() const = 0;
    // Error status that setting this binding would give; kNoError when it can be set.
    virtual snmp::ErrorStatus checkSet(const snmp::VarBind& binding) const = 0;
    virtual void applySet(const snmp::VarBind& binding) = 0;
};

struct AgentOptions
{
    std::string readCommunity = "public";
    std::string writeCommunity = "private";
    bool noSuchName = false; // fault: every request gets noSuchName
    bool malformed = false; // fault: the reply is cut by one byte, so its lengths overrun
    size_t oversize = 0; // fault: valid replies padded to at least this size
    size_t maxReply = snmp::kMaxMessageSize; // a longer reply is sent as tooBig
};

// Reply to one datagram. nullopt when nothing must be answered: not a
// well-formed SNMPv1 request, a reply PDU, a community that does not allow
// the operation, or a reply that does not fit even as tooBig.
std::optional<ber::Bytes> answerDatagram(std::span<const uint8_t> datagram, MibView& mib,
                                         const AgentOptions& options);

} // namespace prnsim
