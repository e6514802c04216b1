/*
 * Turns identifier texts into encoded bytes once, so that later comparisons need just a length
 * check and memcmp. Both list builders fill the slots through encodeInto, which counts an entry
 * even when its text fails.
 */
#include "SysOidList.h"

#include <cstring>

namespace prnnet {

EncodedOid encoded(const char* text)
{
    EncodedOid e;
    e.length = encodeOid(text, e.bytes.data());
    return e;
}

bool sameOid(const unsigned char* oid, int oidLen, const EncodedOid& e)
{
    return e.length > 0 && oidLen == e.length
        && std::memcmp(oid, e.bytes.data(), static_cast<std::size_t>(oidLen)) == 0;
}

bool SysOidList::matches(const unsigned char* value, std::size_t len) const
{
    for (int i = 0; i < count; ++i) {
        // An entry of -1 must be dropped before the cast, which would turn it into a huge length.
        if (length[i] < 0 || static_cast<std::size_t>(length[i]) != len)
            continue;
        if (len == 0 || std::memcmp(slot[i].data(), value, len) == 0)
            return true;
    }
    return false;
}

namespace {

void encodeInto(SysOidList& list, const char* text)
{
    const EncodedOid e = encoded(text);
    const int i = list.count++;
    if (e.length > kSysOidSlot) {
        list.length[i] = -1;
        return;
    }
    list.length[i] = e.length > 0 ? e.length : 0;
    if (e.length > 0)
        std::memcpy(list.slot[i].data(), e.bytes.data(), static_cast<std::size_t>(e.length));
}

} // namespace

SysOidList encodeSysOidList(const char* list)
{
    SysOidList out;
    if (!list)
        return out;
    // An empty text ends the list, so it needs a second NUL: A, NUL, B, NUL, NUL gives two
    // entries.
    for (const char* text = list; *text && out.count < kMaxSysOids; text += std::strlen(text) + 1)
        encodeInto(out, text);
    return out;
}

SysOidList encodeOneSysOid(const char* text)
{
    SysOidList out;
    if (!text)
        return out;
    const EncodedOid e = encoded(text);
    // Checked before encodeInto, which would add an entry of length 0 or -1 for such a text.
    if (e.length <= 0 || e.length > kSysOidSlot)
        return out;
    encodeInto(out, text);
    return out;
}

} // namespace prnnet
