// The fixed sizes every discovery member shares.
#pragma once

#include <cstddef>

namespace prnnet {

constexpr int kMaxAgents = 64;
constexpr int kMaxSysOids = 16;
constexpr int kSysOidSlot = 32;
constexpr std::size_t kMaxLocalAddresses = 32;
// Largest reply taken; a longer datagram is a failed receive.
constexpr std::size_t kDiscoveryReceive = 484;
// Host-name lookups of one pass (Pro) or one call (classic): one per agent
// address, so a full table fits.
constexpr int kMaxLookups = kMaxAgents;
// Name threads of one classic call: a reply per printer on every local address.
constexpr int kMaxNameThreads = 256;
// Matching replies one classic receiver reports.
constexpr int kMaxReportsPerReceiver = 64;
// Agents per family the C++ search (prnnet/Discover.h) keeps; the sockets'
// receive queues are sized for its burst of replies.
constexpr std::size_t kDiscoverMaxPerFamily = 4096;

} // namespace prnnet
