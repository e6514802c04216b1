/*
 * Builds and parses SNMPv1 messages in BER, behind a handful of exported entry points. A request
 * is assembled back to front in a fixed buffer: bindings, then the PDU fields and header, then
 * community, version and the outer header, so each length is the count of what is already written.
 * A reply is read front to back instead, and each binding goes to a sink as soon as it has been
 * read. No state outlives a call, and the buffers for requests and identifiers are written only
 * once the whole encoding has succeeded.
 */
#include "SnmpCodec.h"

#include "BerReader.h"
#include "NoThrow.h"
#include "Support.h"
#include "prnnet/prnnet.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace prnnet {

namespace {

constexpr std::size_t kMaxOidText = 127;
constexpr unsigned char kTagInteger = 0x02;
constexpr unsigned char kTagOctetString = 0x04;
constexpr unsigned char kTagNull = 0x05;
constexpr unsigned char kTagOid = 0x06;
constexpr unsigned char kTagSequence = 0x30;
constexpr std::array<unsigned char, 3> kZeroInteger { kTagInteger, 0x01, 0x00 };

// Writes base-128 groups, most significant first, high bit on all but the last.
bool appendSubidentifier(std::uint64_t value, std::array<unsigned char, kMaxEncodedOid>& out,
                         std::size_t& used)
{
    // Ten groups of 7 bits hold any 64-bit value. They are collected lowest first and emitted in
    // reverse: 311 gives 0x37 then 0x02 here and goes out as 0x82 0x37.
    std::array<unsigned char, 10> groups {};
    std::size_t n = 0;
    do {
        groups[n++] = static_cast<unsigned char>(value & 0x7Fu);
        value >>= 7;
    } while (value != 0);
    if (n > out.size() - used)
        return false;
    while (n > 0) {
        --n;
        out[used++] = static_cast<unsigned char>(groups[n] | (n > 0 ? 0x80u : 0u));
    }
    return true;
}

// Assembles a message from its last byte towards its first, so each element's
// length is known when its header is written. Nothing goes past the 484 bytes.
class BackWriter
{
public:
    bool prepend(const unsigned char* bytes, std::size_t count)
    {
        if (count > m_start)
            return false;
        m_start -= count;
        if (count > 0)
            std::memcpy(m_buf.data() + m_start, bytes, count);
        return true;
    }
    bool prependByte(unsigned char b) { return prepend(&b, 1); }
    bool prependHeader(unsigned char tag, std::size_t length)
    {
        std::array<unsigned char, 4> header {};
        std::size_t n = 0;
        header[n++] = tag;
        // Below 128 the length is one byte; from 128 on, 0x81 or 0x82 says how many length bytes
        // follow. 300 becomes 0x82 0x01 0x2C. Two are enough, since the buffer holds 484 bytes.
        if (length < 0x80) {
            header[n++] = static_cast<unsigned char>(length);
        } else if (length <= 0xFF) {
            header[n++] = 0x81;
            header[n++] = static_cast<unsigned char>(length);
        } else {
            header[n++] = 0x82;
            header[n++] = static_cast<unsigned char>(length >> 8);
            header[n++] = static_cast<unsigned char>(length & 0xFFu);
        }
        return prepend(header.data(), n);
    }
    std::size_t size() const { return m_buf.size() - m_start; }
    const unsigned char* data() const { return m_buf.data() + m_start; }

private:
    std::array<unsigned char, kMaxRequestSize> m_buf {};
    std::size_t m_start = kMaxRequestSize;
};

bool prependBinding(BackWriter& w, const char* oidText, const SetValues* set, int index)
{
    // Size before this binding, so that the final subtraction leaves out the bindings after it. A
    // get for 1.3.6.1.2.1.1.1.0 writes 2 bytes of NULL, 8 of identifier and 2 of its header, which
    // makes a SEQUENCE length of 12.
    const std::size_t before = w.size();
    if (set) {
        // Lengths are signed on purpose: a negative one is refused below.
        const int length = set->lengths[index]; // NOLINT(bugprone-signed-char-misuse)
        const unsigned char* value = set->values[index];
        // An empty value may come with a null pointer, because prepend copies nothing when the
        // count is 0.
        if (length < 0 || (length > 0 && !value))
            return false;
        if (!w.prepend(value, static_cast<std::size_t>(length))
            || !w.prependHeader(set->tags[index], static_cast<std::size_t>(length)))
            return false;
    } else {
        const unsigned char null[] = { kTagNull, 0x00 };
        if (!w.prepend(null, sizeof null))
            return false;
    }
    std::array<unsigned char, kMaxEncodedOid> oid {};
    const int oidLen = encodeOid(oidText, oid.data());
    if (oidLen <= 0)
        return false;
    return w.prepend(oid.data(), static_cast<std::size_t>(oidLen))
        && w.prependHeader(kTagOid, static_cast<std::size_t>(oidLen))
        && w.prependHeader(kTagSequence, w.size() - before);
}

// Reads past the whole INTEGER even when out is null, so the fields behind it stay in step.
// Content 0x01 0x2C is reported as 1.
bool readSmallInteger(BerReader& r, unsigned char* out)
{
    std::size_t length = 0;
    const unsigned char* content = nullptr;
    // An INTEGER has at least one content byte; only the first is reported.
    if (!r.expectHeader(kTagInteger, length) || length == 0 || !r.take(length, content))
        return false;
    if (out)
        *out = content[0];
    return true;
}

} // namespace

// Returns the number of bytes written to out, 0 for a text that is not a usable identifier, or -1
// for a null pointer. out needs room for kMaxEncodedOid bytes.
int encodeOid(const char* text, unsigned char* out)
{
    if (!text || !out)
        return -1;
    // A longer text is refused rather than cut, which would encode another object.
    const std::size_t textLen = strnlen(text, kMaxOidText + 1);
    if (textLen > kMaxOidText)
        return 0;

    // 127 characters hold at most 64 parts, one digit each with 63 dots between them.
    std::array<std::uint32_t, kMaxOidText / 2 + 1> numbers {};
    std::size_t count = 0;
    std::uint64_t value = 0;
    bool digits = false;
    for (std::size_t i = 0; i <= textLen; ++i) {
        // A dot is supplied after the last character, so the final part is closed by the same code
        // as the others. That makes a trailing dot in the text an empty part, which is refused.
        const char c = i < textLen ? text[i] : '.';
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
            // Tested after every digit, so the 64-bit value cannot wrap however many digits
            // follow.
            if (value > UINT32_MAX)
                return 0;
            digits = true;
            continue;
        }
        // Anything but a digit or a dot, and an empty part, is not an identifier.
        if (c != '.' || !digits || count == numbers.size())
            return 0;
        numbers[count++] = static_cast<std::uint32_t>(value);
        value = 0;
        digits = false;
    }
    if (count < 2)
        return 0;

    std::array<unsigned char, kMaxEncodedOid> encoded {};
    std::size_t used = 0;
    // The first two numbers share one subidentifier: 1.3 gives 40 * 1 + 3 = 43, byte 0x2B. The
    // 64-bit factor keeps a large first number from wrapping.
    if (!appendSubidentifier(std::uint64_t { 40 } * numbers[0] + numbers[1], encoded, used))
        return 0;
    for (std::size_t i = 2; i < count; ++i) {
        if (!appendSubidentifier(numbers[i], encoded, used))
            return 0;
    }
    std::memcpy(out, encoded.data(), used);
    return static_cast<int>(used);
}

// Returns the message length, or -1 if an argument is missing, an identifier or value is refused,
// or the message outgrows 484 bytes. out needs room for kMaxRequestSize bytes.
int buildRequest(int count, const char* const* oids, const SetValues* set, const char* community,
                 unsigned char* out)
{
    if (count <= 0 || !oids || !out)
        return -1;
    if (set && (!set->values || !set->lengths || !set->tags))
        return -1;

    BackWriter w;
    // Last binding first, since writing backwards then leaves them in the caller's order.
    for (int i = count - 1; i >= 0; --i) {
        if (!prependBinding(w, oids[i], set, i))
            return -1;
    }
    if (!w.prependHeader(kTagSequence, w.size()))
        return -1;
    // Error-index, error-status and request-id, in that backward order; all are zero in a request
    // built here.
    for (int i = 0; i < 3; ++i) {
        if (!w.prepend(kZeroInteger.data(), kZeroInteger.size()))
            return -1;
    }
    if (!w.prependHeader(set ? kPduSetRequest : kPduGetRequest, w.size()))
        return -1;

    std::string fallback;
    if (!community) {
        fallback = defaultCommunity();
        community = fallback.c_str();
    }
    // Counting stops at 485, one more than the buffer holds, so an overlong community is refused
    // by prepend without being read to its end.
    const std::size_t communityLen = strnlen(community, kMaxRequestSize + 1);
    if (!w.prepend(reinterpret_cast<const unsigned char*>(community), communityLen)
        || !w.prependHeader(kTagOctetString, communityLen))
        return -1;
    if (!w.prepend(kZeroInteger.data(), kZeroInteger.size()) || !w.prependHeader(kTagSequence, w.size()))
        return -1;

    std::memcpy(out, w.data(), w.size());
    return static_cast<int>(w.size());
}

// Fields and bindings are handed out as they are read, so a false result can come after some
// outputs are set and sink has been called. Fields whose pointer in out is null are read past
// without being stored.
bool parseMessage(const unsigned char* msg, int len, bool getRequest, const MessageHeader& out,
                  const VarbindSink& sink)
{
    if (!msg || len <= 0)
        return false;
    BerReader r(msg, static_cast<std::size_t>(len));
    std::size_t length = 0;
    const unsigned char* content = nullptr;

    // The message is the whole datagram: nothing may follow it.
    if (!r.expectHeader(kTagSequence, length) || length != r.remaining())
        return false;
    if (!r.expectHeader(kTagInteger, length) || length == 0 || !r.take(length, content))
        return false;
    if (out.version)
        *out.version = content[0];
    if (!r.expectHeader(kTagOctetString, length) || !r.take(length, content))
        return false;
    if (out.community) {
        std::memcpy(out.community, content, length);
        out.community[length] = '\0';
    }

    unsigned char pdu = 0;
    if (!r.readHeader(pdu, length) || length != r.remaining())
        return false;
    const bool pduAccepted
        = getRequest ? pdu == kPduGetRequest : (pdu == kPduGetResponse || pdu == kPduSetRequest);
    if (!pduAccepted)
        return false;
    if (!readSmallInteger(r, out.requestId) || !readSmallInteger(r, out.errorStatus)
        || !readSmallInteger(r, out.errorIndex))
        return false;

    if (!r.expectHeader(kTagSequence, length))
        return false;
    // Fixed before the loop, because length is overwritten by each binding's own header.
    const std::size_t end = r.position() + length;
    while (r.position() < end) {
        const unsigned char* oid = nullptr;
        std::size_t oidLen = 0;
        unsigned char tag = 0;
        const unsigned char* value = nullptr;
        std::size_t valueLen = 0;
        if (!r.expectHeader(kTagSequence, length) || !r.expectHeader(kTagOid, oidLen) || !r.take(oidLen, oid)
            || !r.readHeader(tag, valueLen) || !r.take(valueLen, value))
            return false;
        if (sink)
            sink(oid, static_cast<int>(oidLen), tag, value, static_cast<int>(valueLen));
    }
    return true;
}

} // namespace prnnet

using namespace prnnet;

// Needs no noThrow: encodeOid works in fixed arrays and allocates nothing.
extern "C" int EncodeOID(const char* oid, unsigned char* out)
{
    return encodeOid(oid, out);
}

int BuildSingleGetRequestFor(const char* oid, const char* community, unsigned char* out)
{
    const char* const oids[] = { oid };
    return noThrow(-1, [&] { return buildRequest(1, oids, nullptr, community, out); });
}

int BuildGetRequestFor(int count, char* oids[], const char* community, unsigned char* out)
{
    return noThrow(-1, [&] { return buildRequest(count, oids, nullptr, community, out); });
}

extern "C" int BuildSetRequestFor(int count, const char* const* oids, const unsigned char* const* values,
                                  const signed char* lengths, const unsigned char* tags,
                                  const char* community, unsigned char* out)
{
    // The address of set is passed on even if the arrays are null, so buildRequest refuses the
    // call instead of building a get.
    const SetValues set { values, lengths, tags };
    return noThrow(-1, [&] { return buildRequest(count, oids, &set, community, out); });
}

// Returns 1 for a well-formed message whatever error-status it carries; the caller has to look at
// errorStatus.
extern "C" int parseSnmpResponse(const unsigned char* msg, int len, int* version, char* community,
                                 unsigned char* requestId, unsigned char* errorStatus,
                                 unsigned char* errorIndex, SNMP_VARBIND_CALLBACK callback)
{
    return noThrow(0, [&] {
        VarbindSink sink;
        if (callback)
            sink = [callback](const unsigned char* oid, int oidLen, unsigned char tag,
                              const unsigned char* value,
                              int valueLen) { callback(oid, oidLen, tag, value, valueLen); };
        const MessageHeader out { version, community, requestId, errorStatus, errorIndex };
        return parseMessage(msg, len, false, out, sink) ? 1 : 0;
    });
}

extern "C" int parseSnmpGetRequest(const unsigned char* msg, int len, int* version, char* community,
                                   unsigned char* requestId, unsigned char* errorStatus,
                                   unsigned char* errorIndex, SNMP_GETREQUEST_CALLBACK callback)
{
    return noThrow(0, [&] {
        VarbindSink sink;
        if (callback)
            sink = [callback](const unsigned char* oid, int oidLen, unsigned char, const unsigned char*,
                              int) { callback(oid, oidLen); };
        const MessageHeader out { version, community, requestId, errorStatus, errorIndex };
        return parseMessage(msg, len, true, out, sink) ? 1 : 0;
    });
}
