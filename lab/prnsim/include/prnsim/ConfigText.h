// What the simulators' configuration readers share: the error they throw and
// the reading of texts and numbers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace prnsim {

struct ConfigError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// ASCII lower case, blanks trimmed at both ends, a comma-separated list
// without empty items.
std::string lower(std::string_view s);
std::string_view trim(std::string_view s);
std::vector<std::string> splitList(std::string_view value);

// A decimal number of at most `max`. Throws ConfigError naming `key`.
uint64_t parseNumber(std::string_view key, std::string_view value, uint64_t max);

} // namespace prnsim
