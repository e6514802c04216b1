#include "platform/Profile.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <optional>
#include <string_view>

namespace platform {

namespace {

bool isBlank(char c);

} // namespace

std::string_view trimProfileBlanks(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) { return trimProfileBlanks(s); }

char lowerAscii(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// ASCII letters only: the names in our files are ASCII, and a UTF-8 byte must
// never be folded into another.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

std::string_view stripQuotes(std::string_view v)
{
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// The value of the first `key` in the first section named `section`. Keys above
// the first section header belong to the section with the empty name.
std::optional<std::string> findValue(const std::string& section, const std::string& key,
                                     const std::string& path)
{
    if (key.empty())
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    bool inSection = section.empty();
    bool sectionSeen = inSection;
    bool firstLine = true;
    std::string raw;
    while (std::getline(in, raw)) {
        std::string_view line = raw;
        if (firstLine && line.substr(0, 3) == "\xEF\xBB\xBF")
            line.remove_prefix(3);
        firstLine = false;
        line = trim(line);
        if (line.empty() || line.front() == ';')
            continue;
        if (line.front() == '[') {
            const auto close = line.rfind(']');
            if (close == std::string_view::npos)
                continue; // not a header; the current section goes on
            if (inSection && sectionSeen)
                return std::nullopt; // the first section of that name has ended
            inSection = equalsNoCase(trim(line.substr(1, close - 1)), section);
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        if (!inSection)
            continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        if (equalsNoCase(trim(line.substr(0, eq)), key))
            return std::string(stripQuotes(trim(line.substr(eq + 1))));
    }
    return std::nullopt;
}

// Leading blanks, an optional sign, digits; out-of-range values are clamped to
// the int range (a wrapped value would be a different, plausible-looking number).
int parseLeadingInt(std::string_view v)
{
    v = trim(v);
    bool negative = false;
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    long long magnitude = 0;
    for (char c : v) {
        if (c < '0' || c > '9')
            break;
        magnitude = std::min(magnitude * 10 + (c - '0'), kLimit);
    }
    const long long value = negative ? -magnitude : magnitude;
    if (value > INT_MAX)
        return INT_MAX;
    return static_cast<int>(value);
}

} // namespace

int profileInt(const std::string& section, const std::string& key, int def, const std::string& path)
{
    const auto value = findValue(section, key, path);
    if (!value || value->empty())
        return def;
    return parseLeadingInt(*value);
}

std::string profileString(const std::string& section, const std::string& key, const std::string& def,
                          const std::string& path)
{
    if (auto value = findValue(section, key, path))
        return std::move(*value);
    // The classic function hands back its default without trailing blanks.
    std::string_view d = def;
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t'))
        d.remove_suffix(1);
    return std::string(d);
}

} // namespace platform
