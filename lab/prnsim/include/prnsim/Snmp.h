// SNMPv1 messages (RFC 1157): taking a datagram apart and building one.
#pragma once

#include "prnsim/Ber.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace prnsim::snmp {

constexpr uint8_t kGetRequest = 0xA0;
constexpr uint8_t kGetNextRequest = 0xA1;
constexpr uint8_t kGetResponse = 0xA2;
constexpr uint8_t kSetRequest = 0xA3;

enum ErrorStatus : uint8_t {
    kNoError = 0,
    kTooBig = 1,
    kNoSuchName = 2,
    kBadValue = 3,
    kReadOnly = 4,
    kGenErr = 5,
};

// The size every SNMPv1 entity must accept; replies stay within it unless a
// printer allows more (max-reply).
constexpr size_t kMaxMessageSize = 484;
// The largest UDP payload over IPv4.
constexpr size_t kMaxDatagram = 65507;

struct VarBind
{
    ber::Bytes oid; // content bytes of the OBJECT IDENTIFIER
    uint8_t tag = ber::kNull;
    ber::Bytes value; // content bytes of the value
};

struct Message
{
    int64_t version = 0;
    std::string community;
    uint8_t pdu = 0;
    ber::Bytes requestId; // raw content bytes: echoed exactly as they came
    int64_t errorStatus = 0;
    int64_t errorIndex = 0;
    std::vector<VarBind> bindings;
};

// Takes a whole datagram apart. nullopt unless it is exactly one SEQUENCE of
// version, community, and a PDU (tags 0xA0 to 0xA3) holding request-id,
// error-status, error-index and a list of (OBJECT IDENTIFIER, value) pairs,
// with no byte left over at any level.
std::optional<Message> parseMessage(std::span<const uint8_t> datagram);

ber::Bytes buildMessage(const Message& message);

} // namespace prnsim::snmp
