// Reader for profile files (sections in brackets, key=value lines) with the
// rules of the classic profile functions: section and key names compared
// without regard to case, the first match wins, blanks around key and value are
// trimmed, a value in matching single or double quotes loses them, lines whose
// first non-blank character is ';' are comments, and a missing file, section or
// key yields the default. The file is UTF-8; a leading byte-order mark is skipped.
// Only a regular file of bounded size is read; anything else reads as missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

// A profile file read and parsed once: every lookup answers as profileInt and
// profileString below would have answered for the file as it was when read.
// Immutable once built, so one can be shared between threads.
class Profile
{
public:
    Profile() = default; // no file: every key is missing
    // Parses a file's contents (a leading byte-order mark is skipped).
    explicit Profile(std::string_view text);
    // Reads `path` once (readProfileFile's rules); a file that cannot be read
    // gives an empty profile, as a missing one does.
    static Profile read(const std::string& path);

    // The value as read (trimmed, quotes removed); nothing for a missing key,
    // an empty key, or a section not in the file.
    std::optional<std::string_view> value(std::string_view section, std::string_view key) const;
    int intValue(std::string_view section, std::string_view key, int def) const;
    std::string stringValue(std::string_view section, std::string_view key, std::string_view def) const;
    // The key names of a section in lower case, in no particular order.
    std::vector<std::string> keys(std::string_view section) const;

private:
    // Keys by their ASCII lower-case name, the first of each name only.
    using Section = std::unordered_map<std::string, std::string>;
    // Sections by lower-case name, the first of each name only; the keys above
    // the first header are the section with the empty name.
    std::unordered_map<std::string, Section> m_sections;
};

// The value as a signed decimal number: leading blanks, an optional sign, then
// digits; reading stops at the first other character (no digits: 0). A missing
// or empty value yields `def`.
// Each call reads the file: for more than one key, read a Profile once.
int profileInt(const std::string& section, const std::string& key, int def, const std::string& path);

// The value's text (UTF-8), or `def` when the key is missing. Never truncated
// here: callers cut to the room they have.
std::string profileString(const std::string& section, const std::string& key, const std::string& def,
                          const std::string& path);

// The text without the blanks (space, tab, CR, VT, FF) the reader trims
// around names and values.
std::string_view trimProfileBlanks(std::string_view text);

// A value as the reader gives it: trimmed, one pair of matching quotes removed.
std::string_view profileValue(std::string_view raw);
// Whether `plain` must be written in quotes to be read back unchanged.
bool profileValueNeedsQuotes(std::string_view plain);

// One line of a profile file (without its '\n'; a trailing '\r' is a blank).
struct ProfileLine
{
    enum class Kind {
        Ignored, // blank, comment (';'), '[' without ']', or no '='
        Section, // `name` is the section name
        Setting, // `name` is the key, `value` the value as read
    };
    Kind kind = Kind::Ignored;
    std::string_view name;
    std::string_view value;
    std::size_t equals = 0; // index of the first '=' in the raw line (settings)
};
ProfileLine parseProfileLine(std::string_view raw);

// Profile files are small; a larger file is not one.
inline constexpr long long kMaxProfileBytes = 16LL * 1024 * 1024;

// The whole file, when it is a regular file of at most kMaxProfileBytes bytes;
// false (and `out` empty) for anything else: missing, unreadable, a folder, a
// FIFO or a device (never waited on), or larger than the bound.
bool readProfileFile(const std::string& path, std::string& out);

} // namespace platform
