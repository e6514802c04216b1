// Feeds arbitrary datagrams to the reply parser with every output asked for;
// the callback reads every byte it is handed, so an overrun shows.
#include "prnnet/prnnet.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

volatile unsigned g_sum;

int readBinding(const unsigned char* oid, int oidLen, unsigned char tag, const unsigned char* value,
                int valueLen)
{
    unsigned sum = tag;
    for (int i = 0; i < oidLen; ++i)
        sum += oid[i];
    for (int i = 0; i < valueLen; ++i)
        sum += value[i];
    g_sum = g_sum + sum;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    // One byte longer than the message always holds the community.
    std::vector<char> community(size + 1);
    int version = 0;
    unsigned char requestId = 0, errorStatus = 0, errorIndex = 0;
    parseSnmpResponse(data, static_cast<int>(size), &version, community.data(), &requestId, &errorStatus,
                      &errorIndex, &readBinding);
    parseSnmpResponse(data, static_cast<int>(size), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return 0;
}
