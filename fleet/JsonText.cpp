/*
 * Turns arbitrary bytes into a quoted JSON string literal that is valid UTF-8 whatever comes in.
 * jsonQuote makes one pass: ASCII goes through a switch that escapes what JSON demands, and a byte
 * of 0x80 or above is handed to validSequence, which decides how many bytes to copy unchanged.
 * Zero from there means the byte is replaced, so bad input changes the text but does not fail the
 * call.
 */
#include "fleet/JsonText.h"

#include <cstdint>

namespace fleet {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

// Length of the valid UTF-8 sequence starting at text[i] (2 to 4), or 0
// when it is not one: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t validSequence(std::string_view text, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
    const uint8_t lead = byte(i);
    size_t length = 0;
    // This range applies to the second byte alone. After E0 it must be at least A0, since E0 80 80
    // would be an overlong form; after ED at most 9F, since ED A0 80 would be the surrogate
    // U+D800.
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // Checked before any later byte is read, so a sequence cut off by the end of the text counts
    // as invalid.
    if (text.size() - i < length)
        return 0;
    if (byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    return length;
}

} // namespace

std::string jsonQuote(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<uint8_t>(text[i]);
        if (c >= 0x80) {
            const size_t length = validSequence(text, i);
            if (length == 0) {
                out += kReplacement;
                // Skips one byte, not the length the lead promised, so a good character after a
                // broken one survives: E2 82 41 gives two replacements and then 'A'.
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                // DEL is valid JSON, but escaped it cannot upset a terminal.
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

} // namespace fleet
