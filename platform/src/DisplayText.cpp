#include "platform/DisplayText.h"

#include <cstdint>

namespace platform {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at text[i] (1 to 4), or 0 when the byte
// there starts none: no overlong forms, no surrogates, nothing above U+10FFFF.
std::size_t validSequence(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    const std::uint8_t lead = byte(i);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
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
    if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high)
        return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF)
            return 0;
    }
    return length;
}

char32_t codePoint(std::string_view sequence)
{
    const auto byte
        = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(sequence[k])); };
    switch (sequence.size()) {
    case 1:
        return byte(0);
    case 2:
        return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
        return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    default:
        return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    }
}

// The characters that are written out instead of passed: they control a
// terminal, or reorder or break the line they stand in.
bool writtenOut(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

void appendHex(std::string& out, char32_t c, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += kHex[(c >> shift) & 0xF];
}

// Walks `raw` as UTF-8 and hands `emit` each valid sequence with its code
// point, or U+FFFD for each byte that starts none.
template<class Emit> void forEachCharacter(std::string_view raw, Emit emit)
{
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t length = validSequence(raw, i);
        if (length == 0) {
            emit(kReplacement, char32_t { 0xFFFD });
            ++i;
            continue;
        }
        const std::string_view sequence = raw.substr(i, length);
        emit(sequence, codePoint(sequence));
        i += length;
    }
}

} // namespace

std::string displayText(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    forEachCharacter(raw, [&out](std::string_view sequence, char32_t c) {
        if (c == U'\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            appendHex(out, c, 2);
        } else if (writtenOut(c)) {
            out += "\\u";
            appendHex(out, c, 4);
        } else {
            out += sequence;
        }
    });
    return out;
}

std::string jsonQuote(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size() + 2);
    out += '"';
    forEachCharacter(raw, [&out](std::string_view sequence, char32_t c) {
        switch (c) {
        case U'"':
            out += "\\\"";
            return;
        case U'\\':
            out += "\\\\";
            return;
        case U'\n':
            out += "\\n";
            return;
        case U'\r':
            out += "\\r";
            return;
        case U'\t':
            out += "\\t";
            return;
        case U'\b':
            out += "\\b";
            return;
        case U'\f':
            out += "\\f";
            return;
        default:
            break;
        }
        if (writtenOut(c)) {
            out += "\\u";
            appendHex(out, c, 4);
        } else {
            out += sequence;
        }
    });
    out += '"';
    return out;
}

std::string markCut(std::string_view text)
{
    // Drop a sequence left unfinished by the cut: its lead byte and the
    // continuation bytes after it, when they are fewer than it announces.
    std::size_t end = text.size();
    std::size_t back = 0;
    while (back < 3 && back < end && (static_cast<std::uint8_t>(text[end - 1 - back]) & 0xC0) == 0x80)
        ++back;
    if (back < end) {
        const std::size_t lead = end - 1 - back;
        const auto first = static_cast<std::uint8_t>(text[lead]);
        const std::size_t wants = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        if (first >= 0xC0 && back + 1 < wants)
            end = lead;
    }
    std::string out(text.substr(0, end));
    out += kCutMark;
    return out;
}

std::string cutText(std::string_view text, std::size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return std::string(text);
    return markCut(text.substr(0, maxBytes));
}

} // namespace platform
