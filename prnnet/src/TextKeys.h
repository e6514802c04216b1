// Small text jobs that several parts of the library share: reading a key of
// a device-ID text and looking up the host name of an IPv4 address.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace prnnet {

// The value of a key ("MFG:", "MDL:") at its first occurrence, up to the next
// ';' or the end; nothing when the key is missing.
std::optional<std::string_view> keyValue(std::string_view text, std::string_view key);

// The same value cut to fit `outSize` bytes with its NUL. False, with an
// empty output, when the key is missing.
bool extractKey(std::string_view text, std::string_view key, char* out, std::size_t outSize);

// Size of the output of hostnameByIpv4, NUL included.
constexpr std::size_t kHostNameSize = 1025;

// The host name of a dotted IPv4 address into `out` (kHostNameSize bytes):
// the reverse entry first, then the short name of a local host. 1; or 0.
int hostnameByIpv4(const char* text, char* out);

} // namespace prnnet
