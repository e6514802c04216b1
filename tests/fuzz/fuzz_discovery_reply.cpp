// Feeds datagrams to discovery's receive path as they would arrive from an
// IPv4 and an IPv6 agent: every collecting member's judgement and table
// update, the classic sysObjectID match and the sysName reading.
#include "ProDiscovery.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace prnnet;

namespace {

const char kAccepted[] = "1.3.6.1.4.1.32473.1.2\0"
                         "1.3.6.1.4.1.16383.90.1.3.1.1.2.2.1\0";

sockaddr_storage source(int family, std::size_t variant)
{
    sockaddr_storage s {};
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(s);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x0A4D0000u + static_cast<std::uint32_t>(variant % 97));
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(s);
        a.sin6_family = AF_INET6;
        a.sin6_addr.s6_addr[0] = 0xfd;
        a.sin6_addr.s6_addr[15] = static_cast<unsigned char>(variant % 97);
        a.sin6_scope_id = 3;
    }
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static AgentTableV4 tableV4;
    static AgentTableV6 tableV6;
    static const SysOidList accepted = encodeSysOidList(kAccepted);
    static int lookups = 0;

    ReplyScratch scratch;
    for (ProMember member :
         { ProMember::Pro, ProMember::ProNbn, ProMember::Ex1, ProMember::Ex2, ProMember::Ex2Nbn }) {
        const ProSpec spec = proSpec(member);
        ProReplyContext context { spec, accepted, &tableV4, &tableV6, scratch, [](const char*) { ++lookups; } };
        for (int family : { AF_INET, AF_INET6 })
            acceptProReply(context, data, size, source(family, size));
    }
    classicMatch(data, size, accepted);
    char name[64];
    if (readSysName(data, size, name, sizeof name) && std::strlen(name) >= sizeof name)
        __builtin_trap();
    // Full tables keep working: entries are updated, new agents dropped.
    if (tableV4.entries().size() == tableV4.capacity() && size % 7 == 0)
        tableV4.clear();
    if (tableV6.entries().size() == tableV6.capacity() && size % 7 == 0)
        tableV6.clear();
    return 0;
}
