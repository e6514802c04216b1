// Reader for profile files (sections in brackets, key=value lines) with the
// rules of the classic profile functions: section and key names compared
// without regard to case, the first match wins, blanks around key and value are
// trimmed, a value in matching single or double quotes loses them, lines whose
// first non-blank character is ';' are comments, and a missing file, section or
// key yields the default. The file is UTF-8; a leading byte-order mark is skipped.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The value as a signed decimal number: leading blanks, an optional sign, then
// digits; reading stops at the first other character (no digits: 0). A missing
// or empty value yields `def`.
int profileInt(const std::string& section, const std::string& key, int def, const std::string& path);

// The value's text (UTF-8), or `def` when the key is missing. Never truncated
// here: callers cut to the room they have.
std::string profileString(const std::string& section, const std::string& key, const std::string& def,
                          const std::string& path);

// The text without the blanks (space, tab, CR, VT, FF) the reader trims
// around names and values.
std::string_view trimProfileBlanks(std::string_view text);

} // namespace platform
