/*
 * Answers one SNMPv1 datagram from a printer's objects and bends the reply as the configured
 * faults ask. The request is parsed and its community checked, then the reply is filled by a set,
 * a get or a get-next, and last it is encoded and held to the size limit. nullopt means that
 * nothing is sent. The functions keep no state of their own; a set changes the printer through the
 * MibView.
 */
#include "prnsim/Agent.h"

#include <algorithm>

namespace prnsim {

namespace {

using snmp::ErrorStatus;
using snmp::Message;

// Filler object that pads oversized replies; under the simulator's own subtree.
const ber::Bytes kFillerOid = *ber::encodeOid("1.3.6.1.4.1.32473.886.300.369.8531.99.0");

// Compares decoded arcs, as encoded bytes can sort differently: 16383 is FF 7F and 16384 is 81 80
// 00. An identifier that does not decode is less than nothing, so a get-next on it ends in
// noSuchName.
bool oidLess(const ber::Bytes& a, const ber::Bytes& b)
{
    const auto x = ber::decodeOid(a);
    const auto y = ber::decodeOid(b);
    if (!x || !y)
        return false;
    return std::lexicographical_compare(x->begin(), x->end(), y->begin(), y->end());
}

void padTo(Message& reply, size_t target)
{
    // For a reply of 100 bytes and a target of 600, guess is 500 and the lengths from 452 up are
    // tried. At 500 the value alone fills the gap, so the search succeeds by then.
    size_t size = snmp::buildMessage(reply).size();
    if (size >= target)
        return;
    // Header bytes of the filler binding shift with the length form; try the
    // nearby lengths and keep the smallest that reaches the target.
    const size_t guess = target - size;
    reply.bindings.push_back({ kFillerOid, ber::kOctetString, {} });
    for (size_t len = guess > 48 ? guess - 48 : 0; len <= guess; ++len) {
        reply.bindings.back().value.assign(len, 'x');
        if (snmp::buildMessage(reply).size() >= target)
            return;
    }
}

} // namespace

std::optional<ber::Bytes> answerDatagram(std::span<const uint8_t> datagram, MibView& mib,
                                         const AgentOptions& options)
{
    const auto request = snmp::parseMessage(datagram);
    if (!request || request->version != 0 || request->pdu == snmp::kGetResponse)
        return std::nullopt;
    // Like net-snmp: a community that does not allow the operation gets no reply.
    const bool isSet = request->pdu == snmp::kSetRequest;
    const bool writeOk = request->community == options.writeCommunity;
    if (isSet ? !writeOk : !(writeOk || request->community == options.readCommunity))
        return std::nullopt;

    Message reply;
    reply.version = 0;
    reply.community = request->community;
    reply.pdu = snmp::kGetResponse;
    reply.requestId = request->requestId;

    // Replaces whatever bindings were gathered so far by those of the request. The index counts
    // bindings from 1; 0 names none.
    auto fail = [&](ErrorStatus status, size_t index) {
        reply.errorStatus = status;
        reply.errorIndex = static_cast<int64_t>(index);
        reply.bindings = request->bindings;
    };

    if (options.noSuchName && !request->bindings.empty()) {
        fail(snmp::kNoSuchName, 1);
    } else if (isSet) {
        // Every binding is checked before the first is applied, so a refused set changes nothing.
        for (size_t i = 0; i < request->bindings.size() && reply.errorStatus == 0; ++i) {
            const ErrorStatus status = mib.checkSet(request->bindings[i]);
            if (status != snmp::kNoError)
                fail(status, i + 1);
        }
        if (reply.errorStatus == 0) {
            for (const snmp::VarBind& vb : request->bindings)
                mib.applySet(vb);
            reply.bindings = request->bindings;
        }
    } else {
        const std::vector<MibObject> objects = mib.objects();
        for (size_t i = 0; i < request->bindings.size(); ++i) {
            const ber::Bytes& oid = request->bindings[i].oid;
            // Get-next takes the first object greater than the one asked for, which is its
            // successor only while objects() lists them in ascending order.
            auto it = request->pdu == snmp::kGetNextRequest
                ? std::find_if(objects.begin(), objects.end(),
                               [&](const MibObject& o) { return oidLess(oid, o.oid); })
                : std::find_if(objects.begin(), objects.end(),
                               [&](const MibObject& o) { return o.oid == oid; });
            if (it == objects.end()) {
                fail(snmp::kNoSuchName, i + 1);
                break;
            }
            reply.bindings.push_back({ it->oid, it->tag, it->value });
        }
    }

    ber::Bytes out;
    // A padded reply is meant to break the limit, so maxReply is not applied to it.
    if (options.oversize > 0) {
        padTo(reply, options.oversize);
        out = snmp::buildMessage(reply);
    } else {
        out = snmp::buildMessage(reply);
        if (out.size() > options.maxReply) {
            fail(snmp::kTooBig, 0);
            out = snmp::buildMessage(reply);
            // Even the error echoes the request's bindings; if that is still too long, no reply is
            // sent.
            if (out.size() > options.maxReply)
                return std::nullopt;
        }
    }
    // Cut from the finished bytes, so the outer length counts one byte more than is sent.
    if (options.malformed)
        out.pop_back();
    return out;
}

} // namespace prnsim
