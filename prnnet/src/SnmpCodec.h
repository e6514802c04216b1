// SNMP version 1 requests and replies, for the exports and for the operations
// that take callbacks with state of their own.
#pragma once

#include <cstddef>
#include <functional>

namespace prnnet {

// Largest request built, and largest reply taken by most operations: the
// message size every SNMPv1 agent must accept.
constexpr int kMaxRequestSize = 484;
// Largest encoded identifier of a text of at most 127 characters.
constexpr int kMaxEncodedOid = 64;

constexpr unsigned char kPduGetRequest = 0xA0;
constexpr unsigned char kPduGetResponse = 0xA2;
constexpr unsigned char kPduSetRequest = 0xA3;

using VarbindSink = std::function<void(const unsigned char* oid, int oidLen, unsigned char tag,
                                       const unsigned char* value, int valueLen)>;

// Values of a SetRequest; all null for a GetRequest.
struct SetValues
{
    const unsigned char* const* values = nullptr;
    const signed char* lengths = nullptr;
    const unsigned char* tags = nullptr;
};

int encodeOid(const char* text, unsigned char* out);

// GetRequest (set == nullptr) or SetRequest. Null community: the default one.
int buildRequest(int count, const char* const* oids, const SetValues* set, const char* community,
                 unsigned char* out);

struct MessageHeader
{
    int* version = nullptr;
    char* community = nullptr;
    unsigned char* requestId = nullptr;
    unsigned char* errorStatus = nullptr;
    unsigned char* errorIndex = nullptr;
};

// Parses a reply (GetResponse or SetRequest PDU) or, with `getRequest`, a
// GetRequest; `sink` may be empty. True when well formed.
bool parseMessage(const unsigned char* msg, int len, bool getRequest, const MessageHeader& out,
                  const VarbindSink& sink);

} // namespace prnnet
