// What a discovery says and reads: the objects it asks for, the classic
// requests, and the reading of replies into the reply scratch.
#pragma once

#include "DiscoveryLimits.h"
#include "SysOidList.h"

#include <array>
#include <cstddef>

namespace prnnet {

extern const char* const kOidSysObjectId;
extern const char* const kOidSysName;
extern const char* const kOidEnterprise1;
extern const char* const kOidEnterprise2;
extern const char* const kOidDeviceId;

// The two classic requests (sysObjectID and sysName), kept from one call that
// builds them to the next.
struct ClassicRequests
{
    std::array<unsigned char, kDiscoveryReceive> sysOid {};
    int sysOidLength = 0;
    std::array<unsigned char, kDiscoveryReceive> sysName {};
    int sysNameLength = 0;
};

// Builds both with the community (absent or empty: the default one). Long
// communities get long-form lengths; one that makes a request longer than
// 484 bytes leaves both empty.
void buildClassicRequests(const char* community, ClassicRequests& out);

// What one reply carried of the objects asked for (the reply scratch).
struct ReplyScratch
{
    enum : unsigned { SysObjectId = 1, SysName = 2, Text1 = 4, Text2 = 8 };
    unsigned seen = 0;
    std::array<unsigned char, 128> sysObjectId {};
    std::size_t sysObjectIdLength = 0; // may exceed the room: then it matches nothing
    char sysName[128] {};
    std::size_t sysNameLength = 0; // of the value in the reply: more than the room means cut
    char text1[512] {}; // enterprise value 1 or the device ID
    char text2[128] {};
};

// Parses a reply and fills the scratch from the bindings whose identifiers
// are those of `objects` (sysObjectID, sysName, then enterprise value 1 or
// device ID, then enterprise value 2), whatever their value type. True when
// well-formed with error status 0. A datagram longer than `receiveSize` is
// not read.
bool readReply(const unsigned char* data, std::size_t size, ReplyScratch& scratch,
               std::size_t receiveSize = kDiscoveryReceive);

// Classic judgement: well-formed, error status 0 and a sysObjectID binding of
// type OBJECT IDENTIFIER that the list accepts.
bool classicMatch(const unsigned char* data, std::size_t size, const SysOidList& accepted);

// The sysName (OCTET STRING) of a well-formed reply into `name`, empty when it
// has none; the error status is not looked at. False when malformed.
bool readSysName(const unsigned char* data, std::size_t size, char* name, std::size_t nameSize);

} // namespace prnnet
