/*
 * Asks one host for a set of objects in a single exchange and returns the values in the order of
 * the request. The sink matches each binding to the wanted identifiers, so the agent may answer in
 * another order.
 */
#include "prnnet/GetObjects.h"

#include "SnmpOperations.h"
#include "SysOidList.h"

#include <algorithm>

namespace prnnet {

namespace {

// Larger than any UDP datagram: every reply is taken whole.
constexpr std::size_t kAnyDatagram = 65536;

} // namespace

std::optional<GetReply> getObjects(const std::string& host, const std::string& community, int timeoutMs,
                                   const std::vector<std::string>& oids)
{
    try {
        // These pointers refer to the caller's strings, which must stay unchanged until the
        // exchange is over.
        std::vector<const char*> texts;
        std::vector<EncodedOid> wanted;
        for (const std::string& oid : oids) {
            texts.push_back(oid.c_str());
            wanted.push_back(encoded(oid.c_str()));
        }
        GetReply out;
        out.values.resize(oids.size());
        const VarbindSink sink = [&](const unsigned char* oid, int oidLen, unsigned char,
                                     const unsigned char* value, int valueLen) {
            for (std::size_t i = 0; i < wanted.size(); ++i) {
                // A filled slot is passed over, so an identifier asked for twice gets its first
                // binding in the first slot and its second in the next.
                if (out.values[i] || !sameOid(oid, oidLen, wanted[i]))
                    continue;
                // An empty value becomes an empty string, which differs from a slot left unset
                // because no binding matched.
                out.values[i] = value && valueLen > 0
                    ? std::string(reinterpret_cast<const char*>(value), static_cast<std::size_t>(valueLen))
                    : std::string();
                return;
            }
        };
        std::vector<unsigned char> reply(kAnyDatagram);
        unsigned char errorStatus = 0xFF;
        if (!exchangeOnce(host.c_str(), community.empty() ? nullptr : community.c_str(), timeoutMs,
                          static_cast<int>(texts.size()), texts.data(), nullptr, sink, reply, errorStatus))
            return std::nullopt;
        // A reply with an error status is still returned, so callers must check it.
        out.errorStatus = errorStatus;
        return out;
    } catch (...) {
        // No exception crosses the library's boundary.
        return std::nullopt;
    }
}

} // namespace prnnet
