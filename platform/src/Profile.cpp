#include "platform/Profile.h"

#include "platform/TextScan.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

bool quoted(std::string_view v)
{
    return v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front();
}

// The value of the first `key` in the first section named `section`. Keys above
// the first section header belong to the section with the empty name.
std::optional<std::string> findValue(const std::string& section, const std::string& key,
                                     const std::string& path)
{
    if (key.empty())
        return std::nullopt;
    std::string text;
    if (!readProfileFile(path, text))
        return std::nullopt;
    std::string_view rest = text;
    if (rest.substr(0, 3) == "\xEF\xBB\xBF")
        rest.remove_prefix(3);
    bool inSection = section.empty();
    bool sectionSeen = inSection;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view raw = rest.substr(0, nl);
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        const ProfileLine line = parseProfileLine(raw);
        if (line.kind == ProfileLine::Kind::Section) {
            if (inSection && sectionSeen)
                return std::nullopt; // the first section of that name has ended
            inSection = textscan::equalsNoCase(line.name, section);
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        if (line.kind == ProfileLine::Kind::Setting && inSection && textscan::equalsNoCase(line.name, key))
            return std::string(line.value);
    }
    return std::nullopt;
}

} // namespace

std::string_view trimProfileBlanks(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string_view profileValue(std::string_view raw)
{
    std::string_view v = trimProfileBlanks(raw);
    if (quoted(v))
        v = v.substr(1, v.size() - 2);
    return v;
}

bool profileValueNeedsQuotes(std::string_view plain)
{
    return !plain.empty() && (trimProfileBlanks(plain).size() != plain.size() || quoted(plain));
}

ProfileLine parseProfileLine(std::string_view raw)
{
    ProfileLine line;
    const std::string_view t = trimProfileBlanks(raw);
    if (t.empty() || t.front() == ';')
        return line;
    if (t.front() == '[') {
        const auto close = t.rfind(']');
        if (close == std::string_view::npos)
            return line; // not a header; the current section goes on
        line.kind = ProfileLine::Kind::Section;
        line.name = trimProfileBlanks(t.substr(1, close - 1));
        return line;
    }
    const auto eq = raw.find('=');
    if (eq == std::string_view::npos)
        return line;
    line.kind = ProfileLine::Kind::Setting;
    line.equals = eq;
    line.name = trimProfileBlanks(raw.substr(0, eq));
    line.value = profileValue(raw.substr(eq + 1));
    return line;
}

bool readProfileFile(const std::string& path, std::string& out)
{
    out.clear();
    // Non-blocking for the open only: a FIFO or a device in the file's place
    // must not hang the reader; it is then refused as not a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st
    {
    };
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxProfileBytes)
        return false;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Room for what fstat saw; the file may still grow while we read, so the
    // room grows with it, never past one byte over the bound.
    const auto limit = static_cast<std::size_t>(kMaxProfileBytes) + 1;
    out.resize(std::min(static_cast<std::size_t>(st.st_size) + 1, limit));
    std::size_t got = 0;
    for (;;) {
        if (got == out.size()) {
            if (out.size() == limit)
                break;
            out.resize(std::min(out.size() * 2, limit));
        }
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.clear();
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > static_cast<std::size_t>(kMaxProfileBytes)) {
        out.clear();
        return false;
    }
    out.resize(got);
    return true;
}

int profileInt(const std::string& section, const std::string& key, int def, const std::string& path)
{
    const auto value = findValue(section, key, path);
    if (!value || value->empty())
        return def;
    // No digits reads as 0, as the classic function does.
    return textscan::scanDecimal(std::string_view(*value)).value_or(0);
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
