// A C++ get beside the exports (in the static library prnnet_search, as
// prnnet/Discover.h), for tools that show what a printer says: the
// values come back whole, from a reply of any size a datagram can have
// (SNMPGetOperation fails on a reply above 484 bytes, so a printer with a long
// name would not seem to answer).
#pragma once

#include "prnnet/prnnet.h"

#include <optional>
#include <string>
#include <vector>

namespace prnnet {

struct GetReply
{
    // The reply's error-status: 0 none, 1 tooBig (the agent would not send
    // the values in one message: ask for fewer), 2 noSuchName, ...
    int errorStatus = 0;
    // The value bytes of each object asked for, in the order asked; none when
    // the reply holds no binding with its identifier.
    std::vector<std::optional<std::string>> values;
};

// One GetRequest (SNMPv1, as SNMPGetOperation builds it) for `oids` to `host`,
// UDP port 161, with `community` (empty: the library's default), and the wait
// for its reply up to `timeoutMs`. nullopt when the request cannot be built
// (no object, an identifier that does not encode, over 484 bytes) or no
// well-formed reply came in time.
PRNNET_API std::optional<GetReply> getObjects(const std::string& host, const std::string& community,
                                              int timeoutMs, const std::vector<std::string>& oids);

} // namespace prnnet
