// Printer status from the device-ID text that the printer publishes over SNMP,
// and the raw port and model name read the same way.
#include "Datagram.h"
#include "NoThrow.h"
#include "SnmpCodec.h"
#include "SnmpOperations.h"
#include "TextKeys.h"
#include "prnnet/prnnet.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>

namespace prnnet {

namespace {

// Asks a printer for one SNMP object and turns the text or number in its answer into a status, a
// model name or a port. The V2, V3, V4 and Ex exports share readStatus: it resolves the host, then
// queryDeviceId and decodeReply take turns on a reply buffer owned by the export, which is how Ex
// can still cut the manufacturer and model out of the text that decoded. The legacy read, the port
// and the model name take their own paths without that buffer. The exports that reach the network
// run inside noThrow, so an exception comes out as 0.
constexpr const char* kDeviceIdOid = "1.3.6.1.4.1.32473.886.300.369.8531.1.1.0";
constexpr const char* kPortOid = "1.3.6.1.4.1.2699.1.2.1.3.1.1.6.1.2";
constexpr int kFamilyV6 = 23; // NameResolution's number for IPv6
constexpr std::size_t kReplyBufferSize = 512;
constexpr std::size_t kKeyOutputSize = 512; // NetworkReadStatusEx's outputs
constexpr std::size_t kMaxModelName = 63;
constexpr std::size_t kMaxLegacyText = 255; // NetworkReadStatus keeps this much of the value
constexpr std::size_t kLegacyReplySize = 512;
constexpr int kLegacySends = 3;
constexpr auto kLegacyPause = std::chrono::milliseconds(100);
constexpr int kLegacyWaitMs = 3000;
constexpr int kOperationWaitMs = 3000;
constexpr int kOctetString = 0x04;

// A bounded text buffer: longer values are cut to what fits, always ended by a NUL.
template<std::size_t N> class BoundedText
{
public:
    void assign(const void* bytes, std::size_t length)
    {
        // One place is kept for the NUL: with N = 512, a 600-byte value is cut to 511 bytes.
        m_length = std::min(length, N - 1);
        if (m_length > 0)
            std::memcpy(m_text.data(), bytes, m_length);
        m_text[m_length] = '\0';
    }
    void clear()
    {
        m_length = 0;
        m_text[0] = '\0';
    }
    // Looks at the text, not at m_length, so a value whose first byte is NUL counts as empty
    // although size() is above 0.
    bool empty() const { return m_text[0] == '\0'; }
    std::size_t size() const { return m_length; }
    const char* c_str() const { return m_text.data(); }

private:
    std::array<char, N> m_text {};
    std::size_t m_length = 0;
};

// The reply buffer of a status read: the device-ID text of the last binding.
using DeviceIdText = BoundedText<kReplyBufferSize>;

struct Target
{
    std::array<char, 64> address {};
    int family = 0;
};

bool resolveTarget(const char* host, Target& target)
{
    target.family = NameResolution(host, target.address.data());
    return target.family != 0;
}

// One query of the device ID; the last binding delivered stays in `reply`.
void queryDeviceId(const Target& target, const char* community, int timeoutMs, DeviceIdText& reply)
{
    const char* const oids[] = { kDeviceIdOid };
    const VarbindSink keep
        = [&reply](const unsigned char*, int, unsigned char, const unsigned char* value, int valueLen) {
              reply.assign(value, static_cast<std::size_t>(valueLen));
          };
    if (target.family == kFamilyV6)
        snmpGetV6(target.address.data(), community, 1, oids, timeoutMs, keep);
    else
        snmpGetV4(target.address.data(), community, 1, oids, timeoutMs, keep);
}

bool decodeReply(const DeviceIdText& reply, PRINTER_STATUS* status)
{
    return !reply.empty() && decodeStatus(reply.c_str(), status);
}

// The status read shared by V2, V3, V4 and Ex: resolve once, then query
// until a try decodes. The reply buffer is kept across tries, so a late reply
// to an earlier try still counts.
struct Timeouts
{
    int v4Ms;
    int v6Ms;
    bool growing; // try i waits (i + 1) times as long
};

bool readStatus(const char* host, const char* community, int tries, Timeouts timeouts, PRINTER_STATUS* status,
                DeviceIdText& reply)
{
    Target target;
    // The status pointer is tested first, so a call that could not store its result costs no name
    // lookup.
    if (!status || !resolveTarget(host, target))
        return false;
    const int base = target.family == kFamilyV6 ? timeouts.v6Ms : timeouts.v4Ms;
    // Zero or negative `tries` still gives one query.
    for (int i = 0; i < std::max(tries, 1); ++i) {
        // The product is formed in 64 bits and capped before the cast. Growing from a base of
        // 1000, try 0 waits 1000 ms and try 2 waits 3000; a very large i stops at INT_MAX instead
        // of overflowing int.
        const long long ms = timeouts.growing ? std::min<long long>((i + 1LL) * base, INT_MAX) : base;
        queryDeviceId(target, community, static_cast<int>(ms), reply);
        if (decodeReply(reply, status))
            return true;
    }
    return false;
}

bool readStatusLegacy(const char* host, const char* community, PRINTER_STATUS* status)
{
    if (!host || !status)
        return false;
    // An empty community goes to buildRequest as null, the same as one not given.
    if (community && !*community)
        community = nullptr;
    const UniqueFd fd = connectToAgent(host);
    if (!fd.valid())
        return false;
    const char* const oids[] = { kDeviceIdOid };
    std::array<unsigned char, kMaxRequestSize> request {};
    const int length = buildRequest(1, oids, nullptr, community, request.data());
    if (length <= 0)
        return false;
    // The same bytes go out three times, and the pause also follows the last send, so reading
    // begins about 300 ms after the first one. Replies that come meanwhile wait in the socket's
    // queue.
    for (int i = 0; i < kLegacySends; ++i) {
        if (send(fd.get(), request.data(), static_cast<std::size_t>(length), MSG_NOSIGNAL) != length)
            return false;
        std::this_thread::sleep_for(kLegacyPause);
    }

    std::array<unsigned char, kLegacyReplySize> reply {};
    // One datagram decides the result: a further reply is not read, even when this one fails to
    // parse.
    const Received r = receiveDatagram(fd.get(), reply.data(), reply.size(), deadlineAfter(kLegacyWaitMs));
    if (r.status != ReceiveStatus::Datagram || r.size == 0)
        return false;
    BoundedText<kMaxLegacyText + 1> text;
    // Bindings of other types are passed over. If none is an octet string, the text stays empty
    // and goes to decodeStatus like that.
    const VarbindSink keep
        = [&text](const unsigned char*, int, unsigned char tag, const unsigned char* value, int valueLen) {
              if (tag == kOctetString)
                  text.assign(value, static_cast<std::size_t>(valueLen));
          };
    if (!parseMessage(reply.data(), static_cast<int>(r.size), false, MessageHeader(), keep))
        return false;
    return decodeStatus(text.c_str(), status);
}

int rawPort(const char* host, const char* community, int* port)
{
    constexpr unsigned long kMaxPort = 65535;
    if (!host || !port)
        return 0;
    unsigned long value = 0;
    const VarbindSink read
        = [&value](const unsigned char*, int, unsigned char, const unsigned char* bytes, int length) {
              // Longer values are skipped, since an unsigned long is only guaranteed to hold 32
              // bits; what an earlier binding left stays.
              if (length > 4)
                  return;
              // The bytes are read as an unsigned big-endian number: 23 8C (hex) gives 0x23 * 256
              // + 0x8C = 9100. An empty value gives 0, which is refused below.
              value = 0;
              for (int i = 0; i < length; ++i)
                  value = (value << 8) | bytes[i];
          };
    const char* const oids[] = { kPortOid };
    if (!snmpExchange(host, community, kOperationWaitMs, 1, oids, nullptr, read))
        return 0;
    // Only a usable port is a success; the caller falls back to its default otherwise.
    if (value == 0 || value > kMaxPort)
        return 0;
    *port = static_cast<int>(value);
    return 1;
}

int modelName(const char* host, const char* community, char* out, int size)
{
    if (!host || !out || size <= 1)
        return 0;
    BoundedText<kMaxModelName + 1> model;
    const VarbindSink read = [&model](const unsigned char*, int, unsigned char, const unsigned char* value,
                                      int length) {
        // Each binding starts over, so the name from an earlier one does not survive a later one
        // without the key.
        model.clear();
        const std::string_view text(reinterpret_cast<const char*>(value), static_cast<std::size_t>(length));
        if (const auto name = keyValue(text, "MDL:"))
            model.assign(name->data(), name->size());
    };
    const char* const oids[] = { kDeviceIdOid };
    if (!snmpExchange(host, community, kOperationWaitMs, 1, oids, nullptr, read))
        return 0;
    // A name that does not fit the caller's buffer is a failure and is not cut: with size 10, nine
    // characters pass, while ten return 0 and leave `out` untouched.
    if (model.size() >= static_cast<std::size_t>(size))
        return 0;
    // The + 1 takes the NUL along. Without a model key in the reply this copies an empty string,
    // and the result is still 1.
    std::memcpy(out, model.c_str(), model.size() + 1);
    return 1;
}

} // namespace

} // namespace prnnet

using namespace prnnet;

int DecodeStatusFromDeviceID(const char* deviceId, PRINTER_STATUS* status)
{
    return decodeStatus(deviceId, status) ? 1 : 0;
}

// With 3 tries the waits are 1, 2 and 3 seconds, so a silent printer costs about 6 seconds once
// its name is resolved.
extern "C" int NetworkReadStatusV3(const char* host, const char* community, int tries, PRINTER_STATUS* status)
{
    return noThrow(0, [&] {
        DeviceIdText reply;
        return readStatus(host, community, tries, Timeouts { 1000, 1000, true }, status, reply) ? 1 : 0;
    });
}

extern "C" int NetworkReadStatusV4(const char* host, const char* community, int timeoutMs,
                                   PRINTER_STATUS* status)
{
    if (timeoutMs < 0)
        return 0;
    return noThrow(0, [&] {
        DeviceIdText reply;
        return readStatus(host, community, 1, Timeouts { timeoutMs, timeoutMs, false }, status, reply) ? 1
                                                                                                       : 0;
    });
}

// One try; an IPv6 target gets twice the wait of an IPv4 one.
extern "C" int NetworkReadStatusV2(const char* host, const char* community, PRINTER_STATUS* status)
{
    return noThrow(0, [&] {
        DeviceIdText reply;
        return readStatus(host, community, 1, Timeouts { 1000, 2000, false }, status, reply) ? 1 : 0;
    });
}

// Both output buffers need room for 512 bytes, the size extractKey is told. A failed read leaves
// them untouched.
extern "C" int NetworkReadStatusEx(const char* host, const char* community, PRINTER_STATUS* status,
                                   char* manufacturer, char* model)
{
    return noThrow(0, [&] {
        DeviceIdText reply;
        if (!readStatus(host, community, 1, Timeouts { 1000, 1000, false }, status, reply))
            return 0;
        const std::string_view text(reply.c_str());
        extractKey(text, "MFG:", manufacturer, kKeyOutputSize);
        extractKey(text, "MDL:", model, kKeyOutputSize);
        return 1;
    });
}

extern "C" int NetworkReadStatus(const char* host, const char* community, PRINTER_STATUS* status)
{
    return noThrow(0, [&] { return readStatusLegacy(host, community, status) ? 1 : 0; });
}

extern "C" int GetRAWPortNum(const char* host, const char* community, int* port)
{
    return noThrow(0, [&] { return rawPort(host, community, port); });
}

extern "C" int GetModelName(const char* host, const char* community, char* out, int size)
{
    return noThrow(0, [&] { return modelName(host, community, out, size); });
}
