// File names made from arbitrary texts: reversible percent-encoding, bounded
// length with a hash suffix when the encoded text is too long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::detail {

// 64-bit FNV-1a: stable across processes and builds.
uint64_t fnv1a64(std::string_view text);

// Letters, digits, '-', '_' and (not leading) '.' stay; every other byte
// becomes "%XX". Distinct texts give distinct results.
std::string percentEncode(std::string_view text);

// `encoded` when it has at most `maxLen` characters, else a prefix of it,
// "~" and 16 hex digits of its hash ('~' never occurs in an encoded text, so
// the two forms cannot meet). Empty when `maxLen` has no room for the hash form.
std::string boundedName(const std::string& encoded, std::size_t maxLen);

} // namespace platform::detail
