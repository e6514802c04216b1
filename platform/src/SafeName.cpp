/*
 * Turns an arbitrary byte string into a single path component. percentEncode runs first, and
 * boundedName then expects its output: it relies on '%' starting an escape and on '~' being
 * absent. Nothing here keeps state.
 */
#include "SafeName.h"

namespace platform::detail {

namespace {

bool keptAsIs(unsigned char c, bool leading)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    if (c == '-' || c == '_')
        return true;
    // A leading dot is escaped so that no result is "." or ".." or a hidden file: ".." becomes
    // "%2E.".
    return c == '.' && !leading;
}

constexpr char kHex[] = "0123456789ABCDEF";

constexpr std::size_t kHashLen = 16;

} // namespace

uint64_t fnv1a64(std::string_view text)
{
    uint64_t h = 14695981039346656037ULL;
    for (char c : text) {
        // Where char is signed, a byte above 0x7F would otherwise sign-extend and change the hash.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

std::string percentEncode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (keptAsIs(c, i == 0)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

std::string boundedName(const std::string& encoded, std::size_t maxLen)
{
    if (encoded.size() <= maxLen)
        return encoded;
    // The hash form needs 18 characters at least: one of prefix, '~' and 16 digits.
    if (maxLen < kHashLen + 2)
        return {};
    // With maxLen 20, keep is 3; "ab%2F..." is then cut to "ab".
    std::size_t keep = maxLen - kHashLen - 1;
    // Do not cut an escape in half: the prefix is only there for people to read.
    if (keep >= 1 && encoded[keep - 1] == '%')
        keep -= 1;
    else if (keep >= 2 && encoded[keep - 2] == '%')
        keep -= 2;
    std::string out = encoded.substr(0, keep);
    out.push_back('~');
    uint64_t h = fnv1a64(encoded);
    std::string digits(kHashLen, '0');
    // Filled from the last digit backwards, so leading zeros stay and the width is fixed.
    for (std::size_t i = kHashLen; i-- > 0; h >>= 4)
        digits[i] = kHex[h & 0x0F];
    return out + digits;
}

} // namespace platform::detail
