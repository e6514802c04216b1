// Byte vectors of the SNMP codec and the status-record decoder, as one table:
// each case runs an export and yields its result and the bytes it produced.
#include "SnmpTestKit.h"
#include "prnnet/prnnet.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>

using namespace prnnettest;

namespace {

// What one case produced: the export's return value and the bytes it left behind. The helpers
// below turn each kind of export into this shape, so a single parameterized test can compare every
// case.
struct Outcome
{
    int result;
    Bytes bytes;
};

// One row of the table. The call is stored as a closure and runs only inside the test body, so
// building the table calls none of the exports under test. An empty expectedBytes means the bytes
// are not compared, not that none may appear.
struct CodecCase
{
    const char* name;
    std::function<Outcome()> run;
    int expectedResult;
    Bytes expectedBytes;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// a raw dump of the struct.
void PrintTo(const CodecCase& c, std::ostream* os)
{
    *os << c.name;
}

// Filler for output buffers. A refused call must leave it in place, so a partial write shows up as
// a changed byte.
constexpr unsigned char kUntouched = 0xEE;
constexpr const char* kSysName = "1.3.6.1.2.1.1.5.0";
constexpr const char* kSysObjectId = "1.3.6.1.2.1.1.2.0";

// Runs EncodeOID and keeps the n bytes it reports. A result of 0 or -1 gives an empty vector, so
// the refusal cases check the return value alone.
Outcome encode(const char* text)
{
    Bytes out(80, kUntouched);
    const int n = EncodeOID(text, out.data());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return { n, out };
}

// Output bytes of a builder: the message on success, else the first bytes of
// the buffer, which must still be untouched.
Outcome built(const std::function<int(unsigned char*)>& build)
{
    // Larger than the longest message the cases build, 484 bytes: 4 for the outer header, 3 for
    // the version, 4 + 446 for the community and 27 for the PDU.
    Bytes out(600, kUntouched);
    const int n = build(out.data());
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 4);
    return { n, out };
}

// Takes the identifiers by value because the export wants writable char pointers. The pointers
// lead into this function's own strings, which live until the call has returned.
Outcome getRequest(std::vector<std::string> oids, const char* community)
{
    std::vector<char*> list;
    for (std::string& s : oids)
        list.push_back(s.data());
    // Capturing by reference is fine here, since built runs the closure before it returns.
    return built([&](unsigned char* out) {
        return BuildGetRequestFor(static_cast<int>(list.size()), list.data(), community, out);
    });
}

// Wraps one binding in the parallel arrays the export expects, one element each. The length is
// passed apart from the value so that a case can give one that doesn't fit it, such as -1.
Outcome setRequest(const char* oid, const Bytes& value, signed char length, unsigned char tag,
                   const char* community)
{
    const char* const oids[] = { oid };
    const unsigned char* const values[] = { value.data() };
    const signed char lengths[] = { length };
    const unsigned char tags[] = { tag };
    return built([&](unsigned char* out) {
        return BuildSetRequestFor(1, oids, values, lengths, tags, community, out);
    });
}

// What a parser reported, as bytes: version, error-status, then per binding
// its tag, value length and value.
Bytes report(int version, unsigned char errorStatus,
             const std::vector<std::pair<unsigned char, Bytes>>& bindings)
{
    Bytes out { static_cast<unsigned char>(version), errorStatus };
    for (const auto& [tag, value] : bindings) {
        out.push_back(tag);
        out.push_back(static_cast<unsigned char>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

Outcome parseReply(const Bytes& message)
{
    // Start values that no accepted reply in the table yields, so a field the parser never wrote
    // can be told from one it wrote as 0.
    int version = -1;
    unsigned char errorStatus = 0xFF;
    // The log is shared between cases; bindings left by an earlier parse would otherwise be
    // counted as this one's.
    BindingLog::clear();
    const int r = parseSnmpResponse(message.data(), static_cast<int>(message.size()), &version, nullptr,
                                    nullptr, &errorStatus, nullptr, BindingLog::callback());
    std::vector<std::pair<unsigned char, Bytes>> seen;
    for (const SeenBinding& b : BindingLog::take())
        seen.emplace_back(b.tag, b.value);
    return { r, report(version, errorStatus, seen) };
}

// Filled by onRequestBinding, whose signature has no context argument to carry a destination. It
// keeps the identifier of the last binding reported, because assign replaces the contents.
Bytes g_requestOid;
int onRequestBinding(const unsigned char* oid, int oidLen)
{
    g_requestOid.assign(oid, oid + oidLen);
    return 0;
}

Outcome parseRequest(const Bytes& message)
{
    // Emptied first, so a rejected message yields no bytes instead of the previous case's
    // identifier.
    g_requestOid.clear();
    const int r = parseSnmpGetRequest(message.data(), static_cast<int>(message.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr, &onRequestBinding);
    return { r, g_requestOid };
}

// Decodes into a record prefilled with the filler and returns all of it, whatever the result. A
// failure must therefore equal untouchedRecord(), which proves that nothing was written in part.
Outcome decode(const std::string& deviceId)
{
    Bytes record(sizeof(PRINTER_STATUS), kUntouched);
    const int r
        = DecodeStatusFromDeviceID(deviceId.c_str(), reinterpret_cast<PRINTER_STATUS*>(record.data()));
    return { r, record };
}

Bytes untouchedRecord()
{
    return Bytes(sizeof(PRINTER_STATUS), kUntouched);
}

// Returns a copy with the replacement written over the bytes from `at`. It overwrites and never
// grows the vector, so `at` plus the replacement's size must stay within it.
Bytes with(Bytes bytes, std::size_t at, const Bytes& replacement)
{
    std::copy(replacement.begin(), replacement.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

const Bytes kSysNameOid = { 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00 };
// The lengths nest: 12 bytes of identifier and null value make a 14-byte binding (0x0E), three
// integers and the list make a PDU of 9 + 16 = 25 (0x19), and 3 + 2 + 27 = 32 (0x20) plus the
// outer header gives 34.
const Bytes kRequest34 = { 0x30, 0x20, 0x02, 0x01, 0x00, 0x04, 0x00, 0xA0, 0x19, 0x02, 0x01, 0x00,
                           0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C, 0x06, 0x08,
                           0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x05, 0x00 };
// The second object adds 14 bytes to each enclosing length: the list goes from 0x0E to 0x1C, the
// PDU from 0x19 to 0x27 and the message from 0x20 to 0x2E.
const Bytes kRequest48
    = { 0x30, 0x2E, 0x02, 0x01, 0x00, 0x04, 0x00, 0xA0, 0x27, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02,
        0x01, 0x00, 0x30, 0x1C, 0x30, 0x0C, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x02, 0x00,
        0x05, 0x00, 0x30, 0x0C, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x05, 0x00 };
// kRequest34 with six community bytes. Only the community's own length and the outer one change,
// 0x20 + 6 = 0x26; the PDU is the same.
const Bytes kRequestPublic
    = { 0x30, 0x26, 0x02, 0x01, 0x00, 0x04, 0x06, 'p',  'u',  'b',  'l',  'i',  'c',  0xA0,
        0x19, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C,
        0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x05, 0x00 };
// Differs from a get request in the PDU tag 0xA3 and in the value, a one-byte INTEGER where the
// null was. That makes the binding 13 bytes instead of 12.
const Bytes kSetRequest42
    = { 0x30, 0x28, 0x02, 0x01, 0x00, 0x04, 0x07, 'p',  'r',  'i',  'v',  'a',  't',  'e',
        0xA3, 0x1A, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0F, 0x30,
        0x0D, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x02, 0x01, 0x2A };

// A reply with one OCTET STRING binding "abc", and variants of it.
// The same message with its community of `length` bytes left out.
Bytes withoutCommunity(Bytes m, unsigned char length)
{
    // Byte 6 is the community's length and its text starts at byte 7. This holds only while the
    // outer length fits in one byte and the version is one byte long.
    m.erase(m.begin() + 7, m.begin() + 7 + length);
    // For kSetRequest42 and 7 bytes: 0x28 - 7 = 0x21, so 33 content bytes and a message of 35.
    m[1] = static_cast<unsigned char>(m[1] - length);
    m[6] = 0;
    return m;
}

Bytes goodReply()
{
    return makeMessage("public", 0, { { kSysName, 0x04, textBytes("abc") } });
}

// Swaps the 3-byte version field for a 4-byte one. The parse is expected to report version 1, the
// first content byte; the low byte of 0x0105 would have shown as 5.
Bytes replyWithTwoByteVersion()
{
    Bytes m = goodReply();
    // 02 01 00 -> 02 02 01 05: the outer length grows by one.
    m.erase(m.begin() + 2, m.begin() + 5);
    const Bytes version = { 0x02, 0x02, 0x01, 0x05 };
    m.insert(m.begin() + 2, version.begin(), version.end());
    m[1] = static_cast<unsigned char>(m[1] + 1);
    return m;
}

Bytes replyCutInSecondBinding()
{
    // Two bindings announced by the list, the second cut short; the outer
    // lengths still match the datagram so only the binding is at fault.
    Bytes binding1 = tlv(0x06, kSysNameOid);
    const Bytes v1 = tlv(0x04, textBytes("abc"));
    binding1.insert(binding1.end(), v1.begin(), v1.end());
    Bytes list = tlv(0x30, binding1);
    // The value header 04 09 announces nine bytes, but only 'x' follows. The list, PDU and message
    // lengths are computed around the bytes really present, so the parser gets as far as this
    // binding and has already reported the first.
    const Bytes broken
        = { 0x30, 0x0C, 0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x04, 0x09, 'x' };
    list.insert(list.end(), broken.begin(), broken.end());
    Bytes pdu = { 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00 };
    const Bytes l = tlv(0x30, list);
    pdu.insert(pdu.end(), l.begin(), l.end());
    Bytes msg = { 0x02, 0x01, 0x00, 0x04, 0x00 };
    const Bytes p = tlv(0xA2, pdu);
    msg.insert(msg.end(), p.begin(), p.end());
    return tlv(0x30, msg);
}

// Base64 of the sample record: 144 characters for 108 bytes, without fill. The first 140
// characters carry 105 bytes, so a decoder that skips ';' and ':' and reads on into ";MDL:A" takes
// M, D, L, A as the last group: 12, 3, 11, 0 gives 30 32 C0 at offset 105. With nothing to read on
// into, the record is short and the decode fails.
std::string sts()
{
    return base64(sampleStatusRecord());
}

// Must stay below the byte constants: objects at namespace scope in one file are initialized in
// order, and the rows copy kSysNameOid, kRequest34 and the others. Each row gives name, call,
// result and bytes. In the encoder rows, null gives -1 while malformed text gives 0.
const std::vector<CodecCase> kCases = {
    // Identifier encoding
    { "EncodeSysName", [] { return encode("1.3.6.1.2.1.1.5.0"); }, 8, kSysNameOid },
    { "EncodeDeviceIdOid",
      [] { return encode(kDeviceIdOid); },
      19,
      { 0x2B, 0x06, 0x01, 0x04, 0x01, 0x81, 0xFD, 0x59, 0x86, 0x76, 0x82, 0x2C, 0x82, 0x71, 0xC2, 0x53, 0x01,
        0x01, 0x00 } },
    { "EncodePortOid",
      [] { return encode(kPortOid); },
      16,
      { 0x2B, 0x06, 0x01, 0x04, 0x01, 0x95, 0x0B, 0x01, 0x02, 0x01, 0x03, 0x01, 0x01, 0x06, 0x01, 0x02 } },
    { "EncodeLargestNumber",
      [] { return encode("1.3.4294967295"); },
      6,
      { 0x2B, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F } },
    { "EncodeLetter", [] { return encode("1.3.6.1.a"); }, 0, {} },
    { "EncodeBlank", [] { return encode("1.3. 6"); }, 0, {} },
    { "EncodeNull", [] { return encode(nullptr); }, -1, {} },
    { "EncodeSingleNumber", [] { return encode("1"); }, 0, {} },
    { "EncodeEmpty", [] { return encode(""); }, 0, {} },
    { "EncodeDoubleDot", [] { return encode("1.3..6"); }, 0, {} },
    { "EncodeLeadingDot", [] { return encode(".1.3"); }, 0, {} },
    { "EncodeTrailingDot", [] { return encode("1.3."); }, 0, {} },
    { "EncodeOver32Bits", [] { return encode("1.3.4294967296"); }, 0, {} },
    { "Encode127CharactersFitIn64Bytes",
      [] {
          // 3 + 62 * 2 = 127 characters. The first two numbers join into 9 * 40 + 9 = 369 = 2 *
          // 128 + 113, encoded as 82 71, and the 62 ones take a byte each, which makes exactly 64.
          std::string text = "9.9";
          while (text.size() < 127)
              text += ".1";
          return encode(text.c_str());
      },
      64, with(Bytes(64, 0x01), 0, { 0x82, 0x71 }) },
    { "Encode128CharactersRefused",
      [] {
          std::string text = "1.3";
          while (text.size() < 127)
              text += ".1";
          // One character more than the longest accepted text. The number count stays the same, so
          // it is the text length that gets it refused.
          return encode((text + "1").c_str()); // the last number becomes 11
      },
      0,
      {} },

    // Request building
    { "GetRequest34Bytes", [] { return getRequest({ kSysName }, ""); }, 34, kRequest34 },
    { "GetRequest48BytesTwoObjects",
      [] {
          return getRequest({ kSysObjectId, kSysName }, "");
      },
      48, kRequest48 },
    { "SingleGetRequest",
      [] {
          return built([](unsigned char* out) { return BuildSingleGetRequestFor(kSysName, "public", out); });
      },
      40, kRequestPublic },
    { "MultiGetRequestSameAsSingle", [] { return getRequest({ kSysName }, "public"); }, 40, kRequestPublic },
    { "NullCommunityIsDefault", [] { return getRequest({ kSysName }, nullptr); }, 40, kRequestPublic },
    { "Request484Built", [] { return getRequest({ kSysName }, std::string(446, 'a').c_str()); }, 484, {} },
    { "Request485Refused", [] { return getRequest({ kSysName }, std::string(447, 'a').c_str()); }, -1,
      Bytes(4, kUntouched) },
    { "TwentyObjectsTooLong", [] { return getRequest(std::vector<std::string>(20, kDeviceIdOid), ""); }, -1,
      Bytes(4, kUntouched) },
    { "CountZero", [] { return getRequest({}, ""); }, -1, Bytes(4, kUntouched) },
    { "CountNegative",
      [] {
          // The export takes a list of writable char pointers, hence the cast. The list itself is
          // valid, which leaves the count as the only reason to refuse.
          char* oids[] = { const_cast<char*>(kSysName) };
          return built([&](unsigned char* out) { return BuildGetRequestFor(-1, oids, "", out); });
      },
      -1, Bytes(4, kUntouched) },
    { "NullList",
      [] { return built([](unsigned char* out) { return BuildGetRequestFor(1, nullptr, "", out); }); }, -1,
      Bytes(4, kUntouched) },
    { "BadIdentifierWritesNothing",
      [] {
          // The first identifier is good and the second is not. The buffer must still be
          // untouched, so nothing may be written before every identifier has been encoded.
          return getRequest({ kSysName, "1.3.x" }, "");
      },
      -1, Bytes(4, kUntouched) },
    { "SetRequestInteger", [] { return setRequest(kSysName, { 0x2A }, 1, 0x02, "private"); }, 42,
      kSetRequest42 },
    { "SetRequestEmptyCommunity", [] { return setRequest(kSysName, { 0x2A }, 1, 0x02, ""); }, 35,
      withoutCommunity(kSetRequest42, 7) },
    { "SetRequestNegativeLength", [] { return setRequest(kSysName, { 0x2A }, -1, 0x02, ""); }, -1,
      Bytes(4, kUntouched) },
    { "SetRequestNullTags",
      [] {
          // Spelled out because setRequest always supplies a tag array. Everything but the tags is
          // valid here, so the refusal can only come from the null pointer.
          const char* const oids[] = { kSysName };
          const unsigned char value = 1;
          const unsigned char* const values[] = { &value };
          const signed char lengths[] = { 1 };
          return built([&](unsigned char* out) {
              return BuildSetRequestFor(1, oids, values, lengths, nullptr, "", out);
          });
      },
      -1, Bytes(4, kUntouched) },

    // Reply parsing
    { "ReplyParses", [] { return parseReply(goodReply()); }, 1,
      report(0, 0, { { 0x04, textBytes("abc") } }) },
    { "ReplyTrailingByte",
      [] {
          // The outer length no longer covers the whole datagram. The message is refused before
          // any field is reported, even though its content is intact.
          Bytes m = goodReply();
          m.push_back(0);
          return parseReply(m);
      },
      0, report(-1, 0xFF, {}) },
    { "ReplyGetRequestPduRejected", [] { return parseReply(kRequest34); }, 0, report(0, 0xFF, {}) },
    { "ReplySetRequestPduAccepted",
      [] {
          // The reply parser takes a set request's PDU tag as well, while the row above shows that
          // it refuses a get request's.
          return parseReply(makeMessage("x", 0, { { kSysName, 0x02, { 0x2A } } }, 0xA3));
      },
      1, report(0, 0, { { 0x02, { 0x2A } } }) },
    { "ReplyErrorStatus2",
      [] {
          // A reply that carries an SNMP error still parses with result 1; callers have to look at
          // the error-status to notice it.
          return parseReply(makeMessage("public", 2, { { kSysName, 0x05, {} } }));
      },
      1, report(0, 2, { { 0x05, {} } }) },
    { "ReplyTwoByteVersion", [] { return parseReply(replyWithTwoByteVersion()); }, 1,
      report(1, 0, { { 0x04, textBytes("abc") } }) },
    { "ReplyIntegerValue",
      [] {
          // Integer values arrive as their raw content bytes, not converted to a number.
          return parseReply(makeMessage("public", 0, { { kPortOid, 0x02, { 0x23, 0x8C } } }));
      },
      1, report(0, 0, { { 0x02, { 0x23, 0x8C } } }) },
    { "ReplyLengthPastEnd",
      [] {
          // The opposite of the trailing byte: the outer length claims one byte more than the
          // datagram holds.
          Bytes m = goodReply();
          m[1] = static_cast<unsigned char>(m[1] + 1);
          return parseReply(m);
      },
      0, report(-1, 0xFF, {}) },
    { "ReplyBrokenSecondBindingKeepsFirst", [] { return parseReply(replyCutInSecondBinding()); }, 0,
      report(0, 0, { { 0x04, textBytes("abc") } }) },
    { "ReplyEmpty", [] { return parseReply({}); }, 0, report(-1, 0xFF, {}) },
    { "ReplyLengthOfFiveBytes",
      [] {
          // 0x85 announces five length bytes, here with the value 3, and three content bytes do
          // follow. The form is refused for its width, not for a wrong length.
          return parseReply({ 0x30, 0x85, 0, 0, 0, 0, 3, 2, 1, 0 });
      },
      0, report(-1, 0xFF, {}) },
    { "GetRequestParses", [] { return parseRequest(kRequest34); }, 1, kSysNameOid },
    { "GetRequestParserRejectsReply", [] { return parseRequest(goodReply()); }, 0, {} },

    // Status record in the device ID
    { "Decode144Characters", [] { return decode("MFG:Acme;MDL:Laser 5;STS:" + sts() + ";"); }, 1,
      sampleStatusRecord() },
    { "DecodeSkipsBlanksAndSeparators",
      [] { return decode("STS:" + sts().substr(0, 70) + " ;: " + sts().substr(70)); }, 1,
      sampleStatusRecord() },
    { "DecodeCutTo140Fails", [] { return decode("MFG:Acme;STS:" + sts().substr(0, 140) + ";"); }, 0,
      untouchedRecord() },
    { "DecodeCutTo140ReadsOn", [] { return decode("STS:" + sts().substr(0, 140) + ";MDL:A"); }, 1,
      with(sampleStatusRecord(), 105, { 0x30, 0x32, 0xC0 }) }, // "MDLA"
    { "DecodeFillGivesTooFew", [] { return decode("STS:" + sts().substr(0, 143) + "="); }, 0,
      untouchedRecord() },
    { "DecodeFillBeforeAlphabetStops",
      [] { return decode("STS:" + sts().substr(0, 70) + "=A" + sts().substr(72)); }, 0, untouchedRecord() },
    { "DecodeNoSts", [] { return decode("MFG:Acme;MDL:Laser 5;"); }, 0, untouchedRecord() },
    { "DecodeStsAtEnd", [] { return decode("MFG:Acme;STS:"); }, 0, untouchedRecord() },
};

class Codec : public testing::TestWithParam<CodecCase>
{
};

TEST_P(Codec, ResultAndBytes)
{
    const CodecCase& c = GetParam();
    const Outcome o = c.run();
    EXPECT_EQ(o.result, c.expectedResult);
    // Rows with empty expected bytes check the result alone, as with the refused identifiers and
    // the 484-byte request.
    if (!c.expectedBytes.empty()) {
        EXPECT_EQ(o.bytes, c.expectedBytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Vectors, Codec, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CodecCase>& i) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and made of letters, digits and underscores.
                             return std::string(i.param.name);
                         });

TEST(CodecNullArguments, DecodeAndParseRefuseNull)
{
    PRINTER_STATUS status {};
    EXPECT_EQ(DecodeStatusFromDeviceID(nullptr, &status), 0);
    EXPECT_EQ(DecodeStatusFromDeviceID(sampleDeviceId().c_str(), nullptr), 0);
    // A null message is refused even with a nonzero length, and with every output pointer null
    // too.
    EXPECT_EQ(parseSnmpResponse(nullptr, 10, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(CodecReply, ReportsEveryHeaderField)
{
    // 30 L | 02 01 00 | 04 09 "community" | A2 L | 02 01 rid | 02 01 es | 02 01 ei | 30 ...
    Bytes m = makeMessage("community", 5, { { kSysName, 0x04, textBytes("x") } });
    // Offsets follow from the layout above: the 9-byte community ends at 15, the PDU header takes
    // 16 and 17, and the three integers have their content at 20, 23 and 26. The error-status at
    // 23 already holds the 5 given to makeMessage.
    m[20] = 0x42;
    m[26] = 7;
    int version = -1;
    char community[32];
    // Filled with nonzero bytes so that the string comparison passes only if the parser wrote the
    // terminator itself.
    std::memset(community, 'z', sizeof community);
    unsigned char requestId = 0, errorStatus = 0, errorIndex = 0;
    ASSERT_EQ(parseSnmpResponse(m.data(), static_cast<int>(m.size()), &version, community, &requestId,
                                &errorStatus, &errorIndex, nullptr),
              1);
    EXPECT_EQ(version, 0);
    EXPECT_STREQ(community, "community");
    EXPECT_EQ(requestId, 0x42);
    EXPECT_EQ(errorStatus, 5);
    EXPECT_EQ(errorIndex, 7);
}

// The default community is a setting: the build's value unless the
// environment overrides it (bounded to 63 characters).
TEST(DefaultCommunity, EnvironmentOverridesBuildSetting)
{
    struct Case
    {
        const char* env; // nullptr: unset
        std::string expected;
    };
    // Has to outlive the table, which keeps a pointer to its characters.
    const std::string longValue(70, 'q');
    // An empty variable counts as unset and gives "public", unlike an empty community argument,
    // which is sent as it is.
    const Case cases[] = {
        { nullptr, "public" },
        { "", "public" },
        { "private", "private" },
        { longValue.c_str(), std::string(63, 'q') },
    };
    for (const Case& c : cases) {
        if (c.env)
            setenv("PRNNET_DEFAULT_COMMUNITY", c.env, 1);
        else
            unsetenv("PRNNET_DEFAULT_COMMUNITY");
        Bytes out(484);
        // The null community asks for the default, so the variable has to be set before this call.
        const int n = BuildSingleGetRequestFor(kSysName, nullptr, out.data());
        ASSERT_GT(n, 7);
        // Byte 6 is the community's length and the text starts at 7. Even with 63 characters the
        // message content is 3 + 2 + 63 + 27 = 95 bytes, so each length still fits in one byte.
        const std::string community(reinterpret_cast<const char*>(out.data()) + 7, out[6]);
        EXPECT_EQ(community, c.expected) << (c.env ? c.env : "(unset)");
    }
    // The environment belongs to the whole process; a leftover value would change the result of
    // other tests that pass a null community.
    unsetenv("PRNNET_DEFAULT_COMMUNITY");
}

} // namespace
