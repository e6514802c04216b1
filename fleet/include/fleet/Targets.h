// What a fleet run is pointed at and how it chooses among what it finds:
// printers named by address (with an optional community), address ranges,
// and the order of firmware versions.
#pragma once

#include "fleet/Result.h"

#include <array>
#include <chrono>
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
    std::string host; // as written: an IPv4 or IPv6 address, or a host name
    std::string community; // empty: the run's community
    std::string address; // the numeric address: `host` itself, or what the name resolved to
    std::string origin; // where it was named ("FILE line 3", "argument 2"), for messages

    // The target as messages show it: the community is never shown, since
    // other people may read the output (ADDRESS/***).
    std::string shown() const;
};

// "ADDRESS[/COMMUNITY]": the community follows the last '/'. ADDRESS is an
// IPv4 address, an IPv6 address (with its scope: "fe80::1%2"), or a host
// name. Fails for an empty host or community, for text with spaces or
// control characters, and for an address that is neither a valid IPv4 or
// IPv6 address nor a host name ("999.1.1.1", "::1::2"). `address` is filled
// for a numeric one. Messages never show the community.
Result<TargetSpec> parseTarget(std::string_view text);

// A list of targets, one per line; blank lines and lines starting with '#'
// are left out, and spaces around an entry are ignored. A bad line fails
// naming its number; `origin` of each is "line N".
Result<std::vector<TargetSpec>> parseTargetList(std::string_view text);

// The same read from a file (at most 1 MiB); `origin` is "PATH line N". A
// pipe or FIFO (process substitution included) is read to its end; it fails
// when no byte and no end came for `idleLimit` (a FIFO nobody writes to). A
// file that names no printer (empty, or only comments) fails: it would
// otherwise mean every printer.
Result<std::vector<TargetSpec>>
readTargetFile(const std::string& path, std::chrono::milliseconds idleLimit = std::chrono::seconds(30));

// Fills `address` of every target named by a host name, all looked up at
// once and waited for at most `limit` in all. Fails naming the first target
// (by its origin) whose name did not resolve.
Status resolveTargets(std::vector<TargetSpec>& targets, std::chrono::milliseconds limit);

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
