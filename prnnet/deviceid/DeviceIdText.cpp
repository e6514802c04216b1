/*
 * Finds values in a device-ID text and unpacks the status record from it. extractKey is keyValue
 * plus a bounded copy into a C string. decodeStatus does not use keyValue, because its value does
 * not stop at ';': it filters the characters after "STS:" into groups of four, and decodeGroup
 * turns each group into up to three bytes.
 */
#include "DeviceIdText.h"

#include "prnnet/prnnet.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace prnnet {

namespace {

constexpr std::size_t kStatusSize = sizeof(PRINTER_STATUS);

bool isBase64(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

unsigned base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return static_cast<unsigned>(c - 'A');
    if (c >= 'a' && c <= 'z')
        return static_cast<unsigned>(c - 'a') + 26;
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0') + 52;
    // Callers pass alphabet characters only, so what is left here is '+' or '/'.
    return c == '+' ? 62u : 63u;
}

// Bytes of one group of four: 3, or fewer when it ends in fill characters; 0
// when a fill character stands before an alphabet character.
std::size_t decodeGroup(const std::array<char, 4>& group, std::array<unsigned char, 3>& out)
{
    std::size_t data = 0;
    while (data < 4 && group[data] != '=')
        ++data;
    for (std::size_t i = data; i < 4; ++i) {
        if (group[i] != '=')
            return 0;
    }
    // A single character carries 6 bits, too few for a byte.
    if (data < 2)
        return 0;
    unsigned value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 6) | (i < data ? base64Value(group[i]) : 0u);
    out = { static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 8),
            static_cast<unsigned char>(value) };
    // "QUI=" has three data characters and gives two bytes, 0x41 and 0x42.
    return data - 1;
}

} // namespace

bool decodeStatus(const char* text, PRINTER_STATUS* status)
{
    if (!text || !status)
        return false;
    const char* sts = std::strstr(text, "STS:");
    if (!sts)
        return false;
    // The value runs on across anything outside the alphabet, and ends as if
    // "====" followed the text.
    std::string_view rest(sts + 4);
    // Enough fill to complete a group the text breaks off in, or to form one empty group that ends
    // the loop.
    int fillLeft = 4;
    auto nextChar = [&](char& c) {
        while (!rest.empty()) {
            c = rest.front();
            rest.remove_prefix(1);
            if (c == '=' || isBase64(c))
                return true;
        }
        if (fillLeft == 0)
            return false;
        --fillLeft;
        c = '=';
        return true;
    };

    // Collected here first, so a value that fails midway leaves the caller's record alone.
    std::array<unsigned char, kStatusSize> record {};
    std::size_t used = 0;
    for (;;) {
        std::array<char, 4> group {};
        if (!nextChar(group[0]) || !nextChar(group[1]) || !nextChar(group[2]) || !nextChar(group[3]))
            break;
        std::array<unsigned char, 3> bytes {};
        const std::size_t n = decodeGroup(group, bytes);
        // The record is full after 36 groups of 3 bytes. Letters of a following key can form
        // another group, which is dropped here without spoiling the result.
        if (n > record.size() - used)
            break;
        std::copy_n(bytes.begin(), n, record.begin() + static_cast<std::ptrdiff_t>(used));
        used += n;
        if (n != 3)
            break;
    }
    if (used != kStatusSize)
        return false;
    std::memcpy(status, record.data(), kStatusSize);
    return true;
}

std::optional<std::string_view> keyValue(std::string_view text, std::string_view key)
{
    // A plain substring search, so the key should include its colon. The result is a view into the
    // text and lives no longer than it.
    const std::size_t at = text.find(key);
    if (at == std::string_view::npos)
        return std::nullopt;
    const std::string_view value = text.substr(at + key.size());
    // Without a ';' find gives npos, and substr then takes the whole rest.
    return value.substr(0, value.find(';'));
}

bool extractKey(std::string_view text, std::string_view key, char* out, std::size_t outSize)
{
    if (!out || outSize == 0)
        return false;
    out[0] = '\0';
    const auto value = keyValue(text, key);
    if (!value)
        return false;
    // One byte is kept for the NUL: "ABCDE" with outSize 4 becomes "ABC", and the result is still
    // true.
    const std::size_t n = std::min(value->size(), outSize - 1);
    std::memcpy(out, value->data(), n);
    out[n] = '\0';
    return true;
}

} // namespace prnnet
