// JSON text for the fleet's listings and events: the one quoter every tool
// shares (platform/DisplayText.h).
#pragma once

#include <platform/DisplayText.h>

namespace fleet {

using platform::jsonQuote;

} // namespace fleet
