/*
 * Converts between a BER-encoded SNMP datagram and a Message. Parsing is strict: a wrong tag, a
 * missing field or bytes left over at any level reject the whole datagram. Object names and values
 * stay as raw content bytes, so building a message needs no knowledge of their types.
 */
#include "prnsim/Snmp.h"

namespace prnsim::snmp {

using ber::Element;
using ber::Reader;

namespace {

bool readInteger(Reader& r, int64_t& out)
{
    Element e;
    if (!r.next(ber::kInteger, e))
        return false;
    const auto v = ber::decodeInteger(e.content);
    if (!v)
        return false;
    out = *v;
    return true;
}

// On failure the bindings read so far remain in out; parseMessage then drops the whole message.
bool readBindings(std::span<const uint8_t> content, std::vector<VarBind>& out)
{
    Reader list(content);
    while (!list.atEnd()) {
        Element binding;
        if (!list.next(ber::kSequence, binding))
            return false;
        Reader inner(binding.content);
        Element name;
        Element value;
        if (!inner.next(ber::kObjectId, name) || !inner.next(value) || !inner.atEnd())
            return false;
        // Decoded only to check that the name is well formed; the raw bytes are what is stored.
        if (!ber::decodeOid(name.content))
            return false;
        out.push_back({ ber::Bytes(name.content.begin(), name.content.end()), value.tag,
                        ber::Bytes(value.content.begin(), value.content.end()) });
    }
    return true;
}

} // namespace

std::optional<Message> parseMessage(std::span<const uint8_t> datagram)
{
    Reader top(datagram);
    Element whole;
    if (!top.next(ber::kSequence, whole) || !top.atEnd())
        return std::nullopt;

    Message m;
    Reader msg(whole.content);
    Element community;
    Element pdu;
    if (!readInteger(msg, m.version) || !msg.next(ber::kOctetString, community) || !msg.next(pdu)
        || !msg.atEnd())
        return std::nullopt;
    // A range check on the tag: anything outside get request to set request is refused.
    if (pdu.tag < kGetRequest || pdu.tag > kSetRequest)
        return std::nullopt;
    m.community.assign(community.content.begin(), community.content.end());
    m.pdu = pdu.tag;

    Reader body(pdu.content);
    Element requestId;
    Element bindings;
    if (!body.next(ber::kInteger, requestId) || requestId.content.empty())
        return std::nullopt;
    // Kept as raw bytes so that a reply can repeat the sender's exact encoding: an id sent as 00
    // 05 goes out as 00 05, not shortened to 05.
    m.requestId.assign(requestId.content.begin(), requestId.content.end());
    if (!readInteger(body, m.errorStatus) || !readInteger(body, m.errorIndex))
        return std::nullopt;
    if (!body.next(ber::kSequence, bindings) || !body.atEnd())
        return std::nullopt;
    if (!readBindings(bindings.content, m.bindings))
        return std::nullopt;
    return m;
}

ber::Bytes buildMessage(const Message& message)
{
    // Built from the inside out, because each BER header states the length of its content. A name
    // of 3 content bytes takes 5 with its header and a null value 2, so their sequence gets length
    // 7.
    ber::Bytes list;
    for (const VarBind& vb : message.bindings) {
        ber::Bytes binding = ber::element(ber::kObjectId, vb.oid);
        ber::appendElement(binding, vb.tag, vb.value);
        ber::appendElement(list, ber::kSequence, binding);
    }
    ber::Bytes pdu;
    ber::appendElement(pdu, ber::kInteger, message.requestId);
    ber::appendElement(pdu, ber::kInteger, ber::encodeInteger(message.errorStatus));
    ber::appendElement(pdu, ber::kInteger, ber::encodeInteger(message.errorIndex));
    ber::appendElement(pdu, ber::kSequence, list);

    ber::Bytes body;
    ber::appendElement(body, ber::kInteger, ber::encodeInteger(message.version));
    ber::appendElement(body, ber::kOctetString, ber::bytesView(message.community));
    ber::appendElement(body, message.pdu, pdu);
    return ber::element(ber::kSequence, body);
}

} // namespace prnsim::snmp
