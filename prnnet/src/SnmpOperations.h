// SNMP get and set against one agent on UDP port 161. The waiting happens on
// the caller's thread with poll, so callbacks run there and never after return.
#pragma once

#include "SnmpCodec.h"
#include "Support.h"

#include <span>

namespace prnnet {

// A datagram socket connected to the first of the host's port-161 addresses
// that accepts; invalid on failure.
UniqueFd connectToAgent(const char* host);

// Get (set == nullptr) or set: true if a well-formed reply with error-status
// 0 came in time. Get: null or empty community means the default one; set:
// only a null one.
bool snmpExchange(const char* host, const char* community, int timeoutMs, int count, const char* const* oids,
                  const SetValues* set, const VarbindSink& sink);

// The exchange under it: true when a well-formed reply of at most
// `reply.size()` bytes came in time, whatever its error-status, which is put
// in `errorStatus`. A longer datagram is a failed receive.
bool exchangeOnce(const char* host, const char* community, int timeoutMs, int count, const char* const* oids,
                  const SetValues* set, const VarbindSink& sink, std::span<unsigned char> reply,
                  unsigned char& errorStatus);

// True if a reply datagram of at most 1024 bytes came from the agent.
bool snmpGetV4(const char* ipv4, const char* community, int count, const char* const* oids, int timeoutMs,
               const VarbindSink& sink);

// True once the request was sent from every usable local IPv6 address.
bool snmpGetV6(const char* host, const char* community, int count, const char* const* oids, int timeoutMs,
               const VarbindSink& sink);

} // namespace prnnet
