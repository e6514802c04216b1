/*
 * Runs the library's printer discovery and returns what it found. While the library call runs, its
 * callbacks append to the caller's local vector through g_found, under g_discovery.
 */
#include "fleet/Discover.h"

#include <arpa/inet.h>
#include <mutex>
#include <prnnet/prnnet.h>

namespace fleet {

namespace {

// The library's discovery runs one at a time per process and reports through
// plain callbacks.
std::mutex g_discovery;
// Set only while discoverPrinters() holds g_discovery; the callbacks get no context argument to
// reach the result by.
std::vector<DiscoveredPrinter>* g_found = nullptr;

void onV4(const char* address, const char* name, const char* firmware, const char* variant)
{
    g_found->push_back({ address, 4, name, firmware, variant });
}

void onV6(const unsigned char* address, int scope, const char* name, const char* firmware,
          const char* variant)
{
    char text[INET6_ADDRSTRLEN] {};
    inet_ntop(AF_INET6, address, text, sizeof text);
    std::string host = text;
    // A link-local address is reached only through its interface: scope 3 gives fe80::1%3.
    if (scope > 0)
        host += "%" + std::to_string(scope);
    g_found->push_back({ host, 6, name, firmware, variant });
}

} // namespace

std::vector<DiscoveredPrinter> discoverPrinters(const DiscoverySettings& how)
{
    std::vector<DiscoveredPrinter> found;
    std::lock_guard lock(g_discovery);
    g_found = &found;
    FindSnmpAgentProEx1(how.community.c_str(), 1, "255.255.255.255", "", how.count, how.interval, how.wait,
                        how.passes, how.sysOids.constData(), onV4, onV6);
    g_found = nullptr;
    return found;
}

} // namespace fleet
