// What a fleet run is pointed at and how it chooses among what it finds:
// printers named by address (with an optional community), address ranges,
// and the order of firmware versions.
#pragma once

#include "fleet/Result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fleet {

// One printer named by a person: "ADDRESS[/COMMUNITY]".
struct TargetSpec
{
    std::string host;
    std::string community; // empty: the run's community
};

// "ADDRESS[/COMMUNITY]": the community follows the last '/'. An IPv6 address
// may carry its scope ("fe80::1%2"). Fails for an empty host or community,
// and for text with spaces or control characters.
Result<TargetSpec> parseTarget(std::string_view text);

// A list of targets, one per line; blank lines and lines starting with '#'
// are left out, and spaces around an entry are ignored. A bad line fails
// naming its number.
Result<std::vector<TargetSpec>> parseTargetList(std::string_view text);

// The same read from a file (at most 1 MiB).
Result<std::vector<TargetSpec>> readTargetFile(const std::string& path);

// The bytes of a numeric address and its family (4 or 6; an IPv6 scope is
// ignored); nothing for other text.
std::optional<std::pair<int, std::array<std::uint8_t, 16>>> numericAddress(std::string_view text);

// An address range: "A.B.C.D/N" or "FIRST-LAST" of one family (IPv4 or IPv6).
class AddressRange
{
public:
    static Result<AddressRange> parse(std::string_view text);
    // Whether the numeric address (an IPv6 scope is ignored) lies in it.
    bool contains(std::string_view address) const;

private:
    int m_family = 4;
    std::array<std::uint8_t, 16> m_first {};
    std::array<std::uint8_t, 16> m_last {};
};

// Orders two firmware version texts: runs of digits compare as numbers,
// everything else byte by byte, so "1.10" is newer than "1.9". Negative,
// zero or positive.
int compareVersions(std::string_view a, std::string_view b);

} // namespace fleet
