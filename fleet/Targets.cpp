#include "fleet/Targets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <platform/UniqueFd.h>
#include <unistd.h>

namespace fleet {

namespace {

constexpr std::size_t kMaxTargetFile = std::size_t { 1 } << 20;

std::string_view trimmed(std::string_view text)
{
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text;
}

bool plainText(std::string_view text)
{
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; });
}

std::size_t lengthOf(int family)
{
    return family == 4 ? 4 : 16;
}

} // namespace

std::optional<std::pair<int, std::array<std::uint8_t, 16>>> numericAddress(std::string_view text)
{
    std::string host(text.substr(0, text.find('%')));
    std::array<std::uint8_t, 16> bytes {};
    if (inet_pton(AF_INET, host.c_str(), bytes.data()) == 1)
        return std::make_pair(4, bytes);
    if (inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1)
        return std::make_pair(6, bytes);
    return std::nullopt;
}

Result<TargetSpec> parseTarget(std::string_view text)
{
    text = trimmed(text);
    TargetSpec spec;
    const auto slash = text.rfind('/');
    spec.host = std::string(text.substr(0, slash));
    if (slash != std::string_view::npos) {
        spec.community = std::string(text.substr(slash + 1));
        if (spec.community.empty())
            return { {}, "no community after '/' in \"" + std::string(text) + "\"" };
    }
    if (spec.host.empty())
        return { {}, "no printer address in \"" + std::string(text) + "\"" };
    if (!plainText(spec.host) || !plainText(spec.community))
        return { {}, "spaces or control characters in \"" + std::string(text) + "\"" };
    return { std::move(spec), {} };
}

Result<std::vector<TargetSpec>> parseTargetList(std::string_view text)
{
    std::vector<TargetSpec> out;
    int number = 0;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        auto spec = parseTarget(line);
        if (!spec)
            return { {}, "line " + std::to_string(number) + ": " + spec.error };
        out.push_back(std::move(*spec));
    }
    return { std::move(out), {} };
}

Result<std::vector<TargetSpec>> readTargetFile(const std::string& path)
{
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd)
        return { {}, "cannot read " + path + ": " + std::strerror(errno) };
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return { {}, "cannot read " + path + ": " + std::strerror(errno) };
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxTargetFile)
            return { {}, path + " is larger than 1 MiB" };
    }
    auto list = parseTargetList(text);
    if (!list)
        return { {}, path + ": " + list.error };
    return list;
}

Result<AddressRange> AddressRange::parse(std::string_view text)
{
    AddressRange range;
    const std::string whole(text);
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        const auto base = numericAddress(text.substr(0, slash));
        const std::string bits(text.substr(slash + 1));
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(bits.c_str(), &end, 10);
        if (!base || bits.empty() || *end != '\0' || errno != 0 || n < 0
            || n > static_cast<long>(lengthOf(base->first) * 8))
            return { {}, "not an address range: " + whole };
        range.m_family = base->first;
        for (std::size_t i = 0; i < lengthOf(range.m_family); ++i) {
            const long kept = std::clamp(n - static_cast<long>(i * 8), 0L, 8L);
            const auto mask = static_cast<std::uint8_t>(0xff00u >> kept);
            range.m_first[i] = base->second[i] & mask;
            range.m_last[i] = static_cast<std::uint8_t>(base->second[i] | static_cast<std::uint8_t>(~mask));
        }
        return { range, {} };
    }
    const auto dash = text.find('-');
    if (dash == std::string_view::npos)
        return { {}, "not an address range (A.B.C.D/N or FIRST-LAST): " + whole };
    const auto first = numericAddress(trimmed(text.substr(0, dash)));
    const auto last = numericAddress(trimmed(text.substr(dash + 1)));
    if (!first || !last || first->first != last->first || first->second > last->second)
        return { {}, "not an address range (FIRST-LAST of one family, in order): " + whole };
    range.m_family = first->first;
    range.m_first = first->second;
    range.m_last = last->second;
    return { range, {} };
}

bool AddressRange::contains(std::string_view address) const
{
    const auto a = numericAddress(address);
    return a && a->first == m_family && a->second >= m_first && a->second <= m_last;
}

int compareVersions(std::string_view a, std::string_view b)
{
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (digit(a[i]) && digit(b[j])) {
            // Compare the runs as numbers: leading zeros off, then length, then digits.
            while (i < a.size() && a[i] == '0' && i + 1 < a.size() && digit(a[i + 1]))
                ++i;
            while (j < b.size() && b[j] == '0' && j + 1 < b.size() && digit(b[j + 1]))
                ++j;
            std::size_t ei = i, ej = j;
            while (ei < a.size() && digit(a[ei]))
                ++ei;
            while (ej < b.size() && digit(b[ej]))
                ++ej;
            if (ei - i != ej - j)
                return ei - i < ej - j ? -1 : 1;
            if (const int c = a.substr(i, ei - i).compare(b.substr(j, ej - j)); c != 0)
                return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i == a.size() && j == b.size())
        return 0;
    return i == a.size() ? -1 : 1;
}

} // namespace fleet
