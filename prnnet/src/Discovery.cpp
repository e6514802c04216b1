#include "Discovery.h"

namespace prnnet {

namespace {

// Lookups that outlived their call, and the library's tables, live from load
// to unload; the destructor joins every thread left.
DiscoveryState g_discovery;

} // namespace

DiscoveryState& discoveryState()
{
    return g_discovery;
}

DiscoveryCall::DiscoveryCall()
{
    if (onDiscoveryThread())
        return;
    m_lock = std::unique_lock(g_discovery.discoveryLock);
    setOnDiscoveryThread(true);
    g_discovery.leftThreads.reapFinished();
}

DiscoveryCall::~DiscoveryCall()
{
    if (m_lock.owns_lock())
        setOnDiscoveryThread(false);
}

} // namespace prnnet
