// Small text jobs that several parts of the library share: reading a key of
// a device-ID text (DeviceIdText.h) and looking up the host name of an IPv4
// address.
#pragma once

#include "DeviceIdText.h"

#include <cstddef>

namespace prnnet {

// Size of the output of hostnameByIpv4, NUL included.
constexpr std::size_t kHostNameSize = 1025;

// The host name of a dotted IPv4 address into `out` (kHostNameSize bytes):
// the reverse entry first, then the short name of a local host. 1; or 0.
int hostnameByIpv4(const char* text, char* out);

} // namespace prnnet
