// Text that came from outside (a printer, the network, a history database)
// shown to a person or written as JSON: it is data, never terminal control.
// Standard library only, so every floor above can use it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The mark that ends a text shown cut: what is before it is the start of the
// text, the rest was left out.
inline constexpr std::string_view kCutMark = "\u2026 (cut)";

// `raw` as valid UTF-8 that a terminal or a list row shows as it is. Each byte
// that does not start a valid UTF-8 sequence (overlong forms, surrogates, code
// points above U+10FFFF, lone continuation bytes, cut sequences) becomes U+FFFD.
// Of the rest, these are written out, so that no byte of the result is a
// control character and nothing can reorder or break the line it stands in:
//   C0 controls (U+0000-U+001F) and DEL  \xHH, two lower-case hex digits
//                                        (ESC is \x1b, LF is \x0a, TAB \x09)
//   C1 controls (U+0080-U+009F)          \uHHHH, four lower-case hex digits
//   bidirectional embeddings, overrides and isolates (U+202A-U+202E,
//   U+2066-U+2069), line and paragraph separators (U+2028, U+2029)
//                                        \uHHHH
//   the backslash itself                 \\ (so every \ starts an escape)
// Everything else passes unchanged.
std::string displayText(std::string_view raw);

// `raw` as a JSON string, quotes included, always valid UTF-8: invalid bytes
// become U+FFFD as above; quote and backslash are escaped; the characters that
// displayText writes out become \u escapes (\u001b, \u007f, \u009b, \u202e),
// so a JSON line shown on a terminal cannot control it either.
std::string jsonQuote(std::string_view raw);

// `text` cut to at most `maxBytes` bytes before the cut mark is added: when it
// is longer, its start (never ending inside a UTF-8 sequence) followed by
// kCutMark; otherwise `text` unchanged.
std::string cutText(std::string_view text, std::size_t maxBytes);

// `text`, already cut by someone else, ended by kCutMark (a UTF-8 sequence
// left unfinished at its end is dropped first).
std::string markCut(std::string_view text);

} // namespace platform
