// JSON text for the fleet's listings and events.
#pragma once

#include <string>
#include <string_view>

namespace fleet {

// `text` as a JSON string, quotes included. Quote, backslash and every control
// character are escaped; bytes that are not valid UTF-8 (a printer's name comes
// from the network as it is) become U+FFFD, so the result is always valid JSON.
std::string jsonQuote(std::string_view text);

} // namespace fleet
