#include "Discovery.h"

namespace prnnet {

namespace {

// Lookups that outlived their call, and the library's tables, live from load
// to unload; the destructor joins every thread left.
DiscoveryState g_discovery;

thread_local bool t_inDiscovery = false;

} // namespace

DiscoveryState& discoveryState()
{
    return g_discovery;
}

DiscoveryCall::DiscoveryCall()
{
    if (t_inDiscovery)
        return;
    m_lock = std::unique_lock(g_discovery.discoveryLock);
    t_inDiscovery = true;
    g_discovery.leftThreads.reapFinished();
}

DiscoveryCall::~DiscoveryCall()
{
    if (m_lock.owns_lock())
        t_inDiscovery = false;
}

void DiscoveryCall::markLibraryThread()
{
    t_inDiscovery = true;
}

} // namespace prnnet
