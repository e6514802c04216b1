// What the discovery exports share: the library's one discovery object (its
// lock, agent tables, callback slots, classic requests and the lookups that
// outlived their call). The pieces it is made of have files of their own:
// the sysObjectID list (SysOidList.h), the local addresses
// (LocalAddresses.h), the agent tables (AgentTables.h), the threads
// (DiscoveryThreads.h) and the requests and replies (DiscoveryMessages.h).
#pragma once

#include "AgentTables.h"
#include "DiscoveryLimits.h"
#include "DiscoveryMessages.h"
#include "DiscoveryThreads.h"
#include "LocalAddresses.h"
#include "SysOidList.h"
#include "prnnet/prnnet.h"

#include <mutex>

namespace prnnet {

struct CallbackSlots
{
    AGENT_CALLBACK_V4 v4 = nullptr;
    AGENT_CALLBACK_V6 v6 = nullptr;
    AGENT_EX_CALLBACK_V4 exV4 = nullptr;
    AGENT_EX_CALLBACK_V6 exV6 = nullptr;
    AGENT_FOUND_CALLBACK found = nullptr;
    AGENT_NAME_CALLBACK name = nullptr;
};

// The library's discovery state: one per process, from load to unload.
struct DiscoveryState
{
    std::mutex discoveryLock;
    AgentTableV4 tableV4;
    AgentTableV6 tableV6;
    CallbackSlots slots;
    ClassicRequests requests;
    int unusedV6Argument = 0;
    LeftThreads leftThreads;
};

DiscoveryState& discoveryState();

// Holds the discovery lock for one export. A discovery started from inside a
// discovery (a callback, on any of the library's threads) is refused: it
// would wait for itself or overwrite the running call's tables.
class DiscoveryCall
{
public:
    DiscoveryCall();
    ~DiscoveryCall();
    DiscoveryCall(const DiscoveryCall&) = delete;
    DiscoveryCall& operator=(const DiscoveryCall&) = delete;
    bool admitted() const { return m_lock.owns_lock(); }

private:
    std::unique_lock<std::mutex> m_lock;
};

} // namespace prnnet
