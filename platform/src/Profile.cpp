#include "platform/Profile.h"

#include "platform/TextScan.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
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

std::string lowerName(std::string_view name)
{
    std::string out(name);
    for (char& c : out)
        c = textscan::lowerAscii(c);
    return out;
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

Profile::Profile(std::string_view text)
{
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    // Only the first section of a name counts, and in it only the first key of
    // a name: a later one is parsed but kept nowhere. A header with an empty
    // name repeats the section above the first header, so it is never read.
    Section* current = &m_sections[std::string()];
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view raw = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const ProfileLine line = parseProfileLine(raw);
        if (line.kind == ProfileLine::Kind::Section) {
            auto [it, added] = m_sections.try_emplace(lowerName(line.name));
            current = added ? &it->second : nullptr;
        } else if (line.kind == ProfileLine::Kind::Setting && current && !line.name.empty()) {
            current->try_emplace(lowerName(line.name), line.value);
        }
    }
}

Profile Profile::read(const std::string& path)
{
    std::string text;
    if (!readProfileFile(path, text))
        return {};
    return Profile(text);
}

std::vector<std::string> Profile::keys(std::string_view section) const
{
    std::vector<std::string> names;
    if (const auto s = m_sections.find(lowerName(section)); s != m_sections.end()) {
        names.reserve(s->second.size());
        for (const auto& entry : s->second)
            names.push_back(entry.first);
    }
    return names;
}

std::optional<std::string_view> Profile::value(std::string_view section, std::string_view key) const
{
    if (key.empty())
        return std::nullopt;
    const auto s = m_sections.find(lowerName(section));
    if (s == m_sections.end())
        return std::nullopt;
    const auto k = s->second.find(lowerName(key));
    if (k == s->second.end())
        return std::nullopt;
    return std::string_view(k->second);
}

int Profile::intValue(std::string_view section, std::string_view key, int def) const
{
    const auto v = value(section, key);
    if (!v || v->empty())
        return def;
    // No digits reads as 0, as the classic function does.
    return textscan::scanDecimal(*v).value_or(0);
}

std::string Profile::stringValue(std::string_view section, std::string_view key, std::string_view def) const
{
    if (const auto v = value(section, key))
        return std::string(*v);
    // The classic function hands back its default without trailing blanks.
    while (!def.empty() && (def.back() == ' ' || def.back() == '\t'))
        def.remove_suffix(1);
    return std::string(def);
}

int profileInt(const std::string& section, const std::string& key, int def, const std::string& path)
{
    return Profile::read(path).intValue(section, key, def);
}

std::string profileString(const std::string& section, const std::string& key, const std::string& def,
                          const std::string& path)
{
    return Profile::read(path).stringValue(section, key, def);
}

} // namespace platform
