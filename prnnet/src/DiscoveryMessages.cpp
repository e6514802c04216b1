/*
 * Builds the two requests of a classic discovery and reads the replies. Each reader gives
 * parseMessage a sink that picks bindings by their encoded identifier, so the order of the
 * bindings and extra ones among them do not matter. In the IPv6 search classicMatch decides which
 * agents enter the table, and readSysName later supplies their names. readReply instead gathers
 * several objects of one reply into a scratch that it resets on each call.
 */
#include "DiscoveryMessages.h"

#include "SnmpCodec.h"
#include "Support.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace prnnet {

const char* const kOidSysObjectId = "1.3.6.1.2.1.1.2.0";
const char* const kOidSysName = "1.3.6.1.2.1.1.5.0";
const char* const kOidEnterprise1 = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.1.0";
const char* const kOidEnterprise2 = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.3.0";
const char* const kOidDeviceId = "1.3.6.1.4.1.32473.886.300.369.8531.1.1.0";

namespace {

constexpr unsigned char kTagOctetString = 0x04;
constexpr unsigned char kTagOid = 0x06;

// A value as text, cut to fit the field.
void takeText(char* field, std::size_t size, const unsigned char* value, int valueLen)
{
    // One byte is kept for the ending NUL: a 200-byte value in a 128-byte field leaves 127 bytes
    // of text. The size must be at least 1, or the subtraction would wrap.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(valueLen), size - 1);
    if (n > 0)
        std::memcpy(field, value, n);
    field[n] = '\0';
}

} // namespace

void buildClassicRequests(const char* community, ClassicRequests& out)
{
    // Held in a local string because `used` may point into it until both requests are built.
    const std::string fallback = defaultCommunity();
    const char* used = (community && *community) ? community : fallback.c_str();
    const char* const sysOid[] = { kOidSysObjectId };
    const char* const sysName[] = { kOidSysName };
    // Up to 95 bytes of community this is the classic one-byte-length form.
    const int a = buildRequest(1, sysOid, nullptr, used, out.sysOid.data());
    const int b = buildRequest(1, sysName, nullptr, used, out.sysName.data());
    // Both lengths are set or neither: if one request cannot be built, the other is dropped too.
    // startPhase sends nothing for a length of 0.
    out.sysOidLength = (a > 0 && b > 0) ? a : 0;
    out.sysNameLength = (a > 0 && b > 0) ? b : 0;
}

bool readReply(const unsigned char* data, std::size_t size, ReplyScratch& scratch, std::size_t receiveSize)
{
    static const EncodedOid sysObjectId = encoded(kOidSysObjectId);
    static const EncodedOid sysName = encoded(kOidSysName);
    static const EncodedOid enterprise1 = encoded(kOidEnterprise1);
    static const EncodedOid enterprise2 = encoded(kOidEnterprise2);
    static const EncodedOid deviceId = encoded(kOidDeviceId);

    // Reset before any check, so a refused datagram leaves nothing of an earlier reply behind. A
    // parse that fails midway may still leave some fields filled, so the result decides whether
    // the scratch counts.
    scratch = ReplyScratch {};
    if (size > receiveSize)
        return false;
    // Starts as a non-zero status, so success needs a 0 actually read from the message.
    unsigned char errorStatus = 0xFF;
    MessageHeader header;
    header.errorStatus = &errorStatus;
    const VarbindSink sink = [&scratch](const unsigned char* oid, int oidLen, unsigned char,
                                        const unsigned char* value, int valueLen) {
        if (sameOid(oid, oidLen, sysObjectId)) {
            // The full length is kept while the copy stops at the room: a 150-byte value stores
            // length 150 and its first 128 bytes.
            scratch.sysObjectIdLength = static_cast<std::size_t>(valueLen);
            std::memcpy(scratch.sysObjectId.data(), value,
                        std::min(scratch.sysObjectId.size(), scratch.sysObjectIdLength));
            scratch.seen |= ReplyScratch::SysObjectId;
        } else if (sameOid(oid, oidLen, sysName)) {
            takeText(scratch.sysName, sizeof scratch.sysName, value, valueLen);
            scratch.sysNameLength = static_cast<std::size_t>(std::max(valueLen, 0));
            // The bits add up: a reply with sysObjectID and sysName ends with seen = 1 | 2 = 3.
            scratch.seen |= ReplyScratch::SysName;
        } else if (sameOid(oid, oidLen, enterprise1) || sameOid(oid, oidLen, deviceId)) {
            takeText(scratch.text1, sizeof scratch.text1, value, valueLen);
            scratch.seen |= ReplyScratch::Text1;
        } else if (sameOid(oid, oidLen, enterprise2)) {
            takeText(scratch.text2, sizeof scratch.text2, value, valueLen);
            scratch.seen |= ReplyScratch::Text2;
        }
    };
    if (!parseMessage(data, static_cast<int>(size), false, header, sink))
        return false;
    return errorStatus == 0;
}

bool classicMatch(const unsigned char* data, std::size_t size, const SysOidList& accepted)
{
    static const EncodedOid sysObjectId = encoded(kOidSysObjectId);
    if (size > kDiscoveryReceive)
        return false;
    std::array<unsigned char, kSysOidSlot> value {};
    // Tells a missing binding (-1) from an empty value (0), which still goes to the list.
    long valueLength = -1; // none taken yet
    unsigned char errorStatus = 0xFF;
    MessageHeader header;
    header.errorStatus = &errorStatus;
    const VarbindSink sink = [&](const unsigned char* oid, int oidLen, unsigned char tag,
                                 const unsigned char* v, int vLen) {
        if (tag != kTagOid || !sameOid(oid, oidLen, sysObjectId))
            return;
        valueLength = vLen;
        std::memcpy(value.data(), v, std::min<std::size_t>(value.size(), static_cast<std::size_t>(vLen)));
    };
    if (!parseMessage(data, static_cast<int>(size), false, header, sink) || errorStatus != 0
        || valueLength < 0)
        return false;
    // Refused, not compared in its cut form: a 33-byte value has only 32 bytes in the buffer, and
    // passing on length 33 would claim more than is there.
    if (valueLength > kSysOidSlot)
        return false;
    return accepted.matches(value.data(), static_cast<std::size_t>(valueLength));
}

bool readSysName(const unsigned char* data, std::size_t size, char* name, std::size_t nameSize)
{
    static const EncodedOid sysName = encoded(kOidSysName);
    if (nameSize == 0 || size > kDiscoveryReceive)
        return false;
    // Cleared before parsing, so a reply without a sysName gives an empty name. A datagram refused
    // above leaves the caller's buffer untouched.
    name[0] = '\0';
    const VarbindSink sink
        = [&](const unsigned char* oid, int oidLen, unsigned char tag, const unsigned char* v, int vLen) {
              if (tag == kTagOctetString && sameOid(oid, oidLen, sysName))
                  takeText(name, nameSize, v, vLen);
          };
    return parseMessage(data, static_cast<int>(size), false, MessageHeader(), sink);
}

} // namespace prnnet
