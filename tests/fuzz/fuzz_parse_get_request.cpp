// Feeds arbitrary datagrams to the GetRequest parser, as an agent would.
#include "prnnet/prnnet.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Volatile storage makes the final sum an observable effect, so the compiler cannot drop the reads
// of the identifier bytes.
volatile unsigned g_sum;

int readIdentifier(const unsigned char* oid, int oidLen)
{
    unsigned sum = 0;
    for (int i = 0; i < oidLen; ++i)
        sum += oid[i];
    g_sum = g_sum + sum;
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    // The extra byte leaves room for a terminator even if the community were the whole datagram.
    std::vector<char> community(size + 1);
    int version = 0;
    unsigned char requestId = 0, errorStatus = 0, errorIndex = 0;
    parseSnmpGetRequest(data, static_cast<int>(size), &version, community.data(), &requestId, &errorStatus,
                        &errorIndex, &readIdentifier);
    return 0;
}
