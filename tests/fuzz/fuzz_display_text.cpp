// Feeds arbitrary bytes to the escaper of outside text and the JSON quoter:
// the shown text is valid UTF-8 without a control character, a reordering or
// a line-breaking mark, and reads back to the input when that was valid
// UTF-8; the quoted text is one valid JSON string in valid UTF-8 that holds
// none of those raw either; a cut text never ends inside a character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <platform/DisplayText.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Strict UTF-8 decoding, written apart from the code under test.
std::optional<std::u32string> decode(std::string_view s)
{
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        std::size_t n = b < 0x80 ? 1
            : (b & 0xE0) == 0xC0 ? 2
            : (b & 0xF0) == 0xE0 ? 3
            : (b & 0xF8) == 0xF0 ? 4
                                 : 0;
        if (n == 0 || i + n > s.size())
            return std::nullopt;
        char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            const auto t = static_cast<std::uint8_t>(s[i + k]);
            if ((t & 0xC0) != 0x80)
                return std::nullopt;
            c = c << 6 | (t & 0x3F);
        }
        constexpr char32_t kLeast[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (c < kLeast[n] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return std::nullopt;
        out += c;
        i += n;
    }
    return out;
}

bool forbidden(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E)
        || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

int hex(char32_t c)
{
    return c >= '0' && c <= '9' ? int(c - '0') : c >= 'a' && c <= 'f' ? int(c - 'a' + 10) : -1;
}

// Reads a shown text back: \\, \xHH and \uHHHH are the only escapes.
std::optional<std::u32string> unescape(const std::u32string& s)
{
    std::u32string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != U'\\') {
            out += s[i];
            continue;
        }
        if (i + 1 >= s.size())
            return std::nullopt;
        const char32_t kind = s[++i];
        if (kind == U'\\') {
            out += U'\\';
            continue;
        }
        const std::size_t digits = kind == U'x' ? 2 : kind == U'u' ? 4 : 0;
        if (digits == 0)
            return std::nullopt;
        char32_t c = 0;
        for (std::size_t k = 1; k <= digits; ++k) {
            if (i + k >= s.size() || hex(s[i + k]) < 0)
                return std::nullopt;
            c = c * 16 + static_cast<char32_t>(hex(s[i + k]));
        }
        out += c;
        i += digits;
    }
    return out;
}

// One JSON string, quotes included, without raw forbidden characters.
bool validJsonString(const std::u32string& s)
{
    if (s.size() < 2 || s.front() != U'"' || s.back() != U'"')
        return false;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == U'"' || forbidden(s[i]))
            return false;
        if (s[i] != U'\\')
            continue;
        const char32_t e = s[++i];
        if (i + 1 >= s.size())
            return false;
        if (e == U'u') {
            for (int k = 0; k < 4; ++k)
                if (++i + 1 >= s.size() || hex(s[i]) < 0)
                    return false;
        } else if (std::u32string_view(U"\"\\/bfnrt").find(e) == std::u32string_view::npos) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view raw(reinterpret_cast<const char*>(data), size);

    const auto shown = decode(platform::displayText(raw));
    if (!shown)
        std::abort();
    for (const char32_t c : *shown)
        if (forbidden(c))
            std::abort();
    const auto back = unescape(*shown);
    if (!back)
        std::abort();
    if (const auto original = decode(raw); original && *back != *original)
        std::abort();

    const auto quoted = decode(platform::jsonQuote(raw));
    if (!quoted || !validJsonString(*quoted))
        std::abort();

    // The first byte picks where the text is cut.
    const std::size_t room = size > 0 ? data[0] : 0;
    const std::string cut = platform::cutText(raw, room);
    if (cut.size() > room + platform::kCutMark.size() && cut.size() != size)
        std::abort();
    if (decode(raw) && !decode(cut))
        std::abort();
    return 0;
}
