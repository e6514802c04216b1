// The caller's accepted device types (the sysObjectID list) in encoded form,
// and the encoded identifiers replies are compared with.
#pragma once

#include "DiscoveryLimits.h"
#include "SnmpCodec.h"

#include <array>
#include <cstddef>

namespace prnnet {

// The caller's accepted device types, encoded.
struct SysOidList
{
    std::array<std::array<unsigned char, kSysOidSlot>, kMaxSysOids> slot {};
    // Encoded length; 0 for a text that does not encode (matches only an empty
    // value), -1 for one too long for its slot (matches nothing).
    std::array<int, kMaxSysOids> length {};
    int count = 0;

    bool matches(const unsigned char* value, std::size_t len) const;
};

// At most the first 16 texts of a NUL-separated list; count 0 without a text.
SysOidList encodeSysOidList(const char* list);
// One text; count 0 when it does not encode or does not fit a slot.
SysOidList encodeOneSysOid(const char* text);

// An identifier text in its encoded form; length 0 or less when it does not
// encode.
struct EncodedOid
{
    std::array<unsigned char, kMaxEncodedOid> bytes {};
    int length = 0;
};

EncodedOid encoded(const char* text);

// Whether the identifier bytes of a binding are the encoded identifier.
bool sameOid(const unsigned char* oid, int oidLen, const EncodedOid& e);

} // namespace prnnet
