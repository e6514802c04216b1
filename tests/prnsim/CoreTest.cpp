// The simulator's logic without sockets: codecs, the agent, the printer's
// state, the configuration and the stream splitter.
#include "SimTestUtil.h"
#include "prnsim/Agent.h"
#include "prnsim/Ber.h"
#include "prnsim/Config.h"
#include "prnsim/Digest.h"
#include "prnsim/ImageHeader.h"
#include "prnsim/PrinterModel.h"
#include "prnsim/Snmp.h"
#include "prnsim/StreamSplitter.h"

#include <TestSupport.h>
#include <gtest/gtest.h>

using namespace prnsim;
using simtest::bytes;
using simtest::hexBytes;

namespace {

// ------------------------------------------------------------ digests

TEST(PrnsimDigest, Sha256KnownValuesAndAnySplit)
{
    struct Case
    {
        std::string input;
        const char* digest;
    };
    // The 56-byte text no longer fits one 64-byte block together with its padding and length, and
    // 1000 bytes span many blocks.
    const Case cases[] = {
        { "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        { std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3" },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sha256Hex(ber::bytesView(c.input)), c.digest) << c.input.size() << " bytes";
        // Fed in two pieces at every split point, the digest stays the same.
        for (size_t cut = 0; cut <= std::min<size_t>(c.input.size(), 130); ++cut) {
            Sha256 sha;
            sha.update(ber::bytesView(c.input).first(cut));
            sha.update(ber::bytesView(c.input).subspan(cut));
            ASSERT_EQ(toHex(sha.finish()), c.digest) << "split at " << cut;
        }
    }
}

// The second argument of crc32 is the checksum so far, so "12345" followed by "6789" must equal
// the whole "123456789". The bytes FB FF encode to "+/8=", which reaches the last two characters
// of the base64 alphabet.
TEST(PrnsimDigest, Crc32AndBase64)
{
    EXPECT_EQ(crc32(ber::bytesView("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc32(ber::bytesView("6789"), crc32(ber::bytesView("12345"))), 0xCBF43926u);
    EXPECT_EQ(crc32({}), 0u);
    EXPECT_EQ(crc32({}, 0xCBF43926u), 0xCBF43926u) << "an empty piece keeps what came before";
    const std::pair<const char*, const char*> b64[] = {
        { "", "" },        { "f", "Zg==" },          { "fo", "Zm8=" },
        { "foo", "Zm9v" }, { "foobar", "Zm9vYmFy" }, { "\xfb\xff", "+/8=" },
    };
    for (const auto& [in, out] : b64)
        EXPECT_EQ(base64Encode(ber::bytesView(in)), out);
}

// The header is 16 bytes: eight of magic, then length and CRC with the low byte first, so
// 0x01020304 is stored as 04 03 02 01. The length counts the header itself, which is why 15 is
// refused, as are a 15-byte piece and a magic with one changed character.
TEST(PrnsimImageHeader, RoundTripAndRejects)
{
    const auto h = encodeImageHeader({ 0x01020304, 0xA1B2C3D4 });
    EXPECT_EQ(toHex(h, true), "514657494D47303104030201D4C3B2A1");
    const auto back = decodeImageHeader(h);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->totalLength, 0x01020304u);
    EXPECT_EQ(back->crc, 0xA1B2C3D4u);
    EXPECT_FALSE(decodeImageHeader(std::span<const uint8_t>(h).first(15)));
    EXPECT_FALSE(decodeImageHeader(encodeImageHeader({ 15, 0 })));
    auto wrong = h;
    wrong[7] = '2';
    EXPECT_FALSE(decodeImageHeader(wrong));
}

// ------------------------------------------------------------ BER

TEST(PrnsimBer, ObjectIdentifiers)
{
    // The first two arcs share one number: 2.999 gives 2 * 40 + 999 = 1079, in base 128 the bytes
    // 88 37. The largest arc, 4294967295, takes five bytes.
    const std::pair<const char*, const char*> good[] = {
        { "1.3.6.1.2.1.1.5.0", "2B06010201010500" },
        { "1.3.6.1.4.1.32473.886.300.369.8531.1.1.0", "2B0601040181FD598676822C8271C253010100" },
        { "1.3.6.1.4.1.2699.1.2.1.3.1.1.6.1.2", "2B06010401950B01020103010106010 2" },
        { "2.999.4294967295", "88378FFFFFFF7F" },
        { "0.0", "00" },
    };
    for (const auto& [text, hex] : good) {
        const auto encoded = ber::encodeOid(text);
        ASSERT_TRUE(encoded) << text;
        EXPECT_EQ(*encoded, hexBytes(hex)) << text;
        EXPECT_EQ(ber::oidText(*encoded), text);
    }
    // The first arc is at most 2, and below 2 the second is at most 39: 1.40 would encode to 80,
    // the same as 2.0. The last entry is 2^32, one past the largest arc.
    for (const char* bad :
         { "", "1", "1.3.", ".1.3", "1..3", "1.3.a", "1.3 .6", "3.1", "1.40", "1.3.4294967296" })
        EXPECT_FALSE(ber::encodeOid(bad)) << bad;
    // Content that ends inside a subidentifier, or an arc past 32 bits.
    for (const char* bad : { "", "2B86", "2B8FFFFFFFFF7F" })
        EXPECT_FALSE(ber::decodeOid(hexBytes(bad))) << bad;
}

// Values use the shortest two's complement form. 128 needs a leading zero byte because 80 alone
// means -128, and -129 needs two bytes for the same reason. Decoding takes one to eight bytes;
// empty content and nine bytes are refused.
TEST(PrnsimBer, Integers)
{
    const std::pair<int64_t, const char*> cases[] = {
        { 0, "00" },      { 127, "7F" },       { 128, "0080" },
        { 9100, "238C" }, { 65535, "00FFFF" }, { -1, "FF" },
        { -128, "80" },   { -129, "FF7F" },    { INT64_MIN, "8000000000000000" },
    };
    for (const auto& [value, hex] : cases) {
        EXPECT_EQ(ber::encodeInteger(value), hexBytes(hex)) << value;
        EXPECT_EQ(ber::decodeInteger(hexBytes(hex)), value) << hex;
    }
    EXPECT_FALSE(ber::decodeInteger({}));
    EXPECT_FALSE(ber::decodeInteger(hexBytes("010203040506070809")));
}

TEST(PrnsimBer, ReaderStopsAtEveryOverrun)
{
    struct Case
    {
        const char* hex;
        bool ok;
    };
    const Case cases[] = {
        { "0400", true },
        { "040161", true },
        { "04", false }, // no length
        { "0402 61", false }, // content past the end
        { "0480", false }, // indefinite length
        { "048101 61", true }, // long form of a short length
        { "0481", false }, // long form without its bytes
        { "0484FFFFFFFF", false }, // huge length
        { "0485 0000000001 61", false }, // more than four length bytes
        { "1F0100", false }, // tag of more than one byte
        { "", false },
    };
    for (const Case& c : cases) {
        const auto data = hexBytes(c.hex);
        ber::Reader r(data);
        ber::Element e;
        EXPECT_EQ(r.next(e), c.ok) << c.hex;
        if (!c.ok) {
            // A failed read must not move the reader, so its position still marks the element that
            // could not be read.
            EXPECT_EQ(r.position(), 0u) << c.hex;
        }
    }
}

// ------------------------------------------------------------ agent

class PrnsimAgent : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so a port changed by one test is back at its
    // default in the next.
    PrinterModel printer { PrinterSettings {}, 0 };

    // Passes a request straight to the agent and returns the parsed reply, or nullopt when the
    // agent stays silent. It also checks each reply against the default size limit and expects it
    // to parse, so tests of oversized or broken replies call answerDatagram themselves. Without
    // options, the printer's own are used.
    std::optional<snmp::Message> ask(const ber::Bytes& request, const AgentOptions* options = nullptr)
    {
        const auto reply = answerDatagram(request, printer, options ? *options : printer.agentOptions());
        if (!reply)
            return std::nullopt;
        EXPECT_LE(reply->size(), snmp::kMaxMessageSize);
        auto parsed = snmp::parseMessage(*reply);
        EXPECT_TRUE(parsed) << "reply does not parse";
        return parsed;
    }
};

// Asks for seven objects in one request. The reply must keep the order of the request, and each
// value must carry its own type; the port 9100 arrives as the two bytes 23 8C.
TEST_F(PrnsimAgent, GetAnswersEveryObjectInOrder)
{
    const std::vector<std::string> oids = {
        oids::kDeviceId,    oids::kSysObjectId, oids::kSysName,          oids::kFirmwareVersion,
        oids::kVariantCode, oids::kRawPort,     "1.3.6.1.2.1.2.2.1.6.1",
    };
    const auto reply = ask(simtest::request(snmp::kGetRequest, "public", oids));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->pdu, snmp::kGetResponse);
    EXPECT_EQ(reply->errorStatus, 0);
    ASSERT_EQ(reply->bindings.size(), oids.size());
    for (size_t i = 0; i < oids.size(); ++i)
        EXPECT_EQ(ber::oidText(reply->bindings[i].oid), oids[i]);
    EXPECT_EQ(reply->bindings[0].tag, ber::kOctetString);
    EXPECT_EQ(reply->bindings[1].tag, ber::kObjectId);
    EXPECT_EQ(ber::oidText(reply->bindings[1].value), "1.3.6.1.4.1.32473.1.2");
    EXPECT_EQ(bytes(reply->bindings[3].value), "01.02.03");
    EXPECT_EQ(bytes(reply->bindings[4].value), "JP01");
    EXPECT_EQ(reply->bindings[5].tag, ber::kInteger);
    EXPECT_EQ(reply->bindings[5].value, hexBytes("238C"));
    EXPECT_EQ(reply->bindings[6].value, hexBytes("0250524E0001"));
}

// The ID must come back byte for byte, not decoded and encoded again: 0087654321 keeps its leading
// zero, and the ten-byte ID would not fit a 64-bit integer.
TEST_F(PrnsimAgent, RequestIdIsEchoedWhateverItsLength)
{
    for (const char* id : { "00", "7F", "0100", "12345678", "0087654321", "FF", "0102030405060708090A" }) {
        auto request = simtest::message(snmp::kGetRequest, "public", { oids::kSysName });
        request.requestId = hexBytes(id);
        const auto reply = ask(snmp::buildMessage(request));
        ASSERT_TRUE(reply) << id;
        EXPECT_EQ(reply->requestId, hexBytes(id));
    }
}

// Error indexes count from 1, so the unknown second object gives 2. One unknown object spoils the
// whole request: the two known ones come back as null too, with their identifiers in place.
TEST_F(PrnsimAgent, UnknownObjectGivesNoSuchNameWithItsIndex)
{
    const std::vector<std::string> oids = { oids::kSysName, "1.3.6.1.2.1.1.9.0", oids::kVariantCode };
    const auto reply = ask(simtest::request(snmp::kGetRequest, "public", oids));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->errorStatus, snmp::kNoSuchName);
    EXPECT_EQ(reply->errorIndex, 2);
    ASSERT_EQ(reply->bindings.size(), 3u);
    for (size_t i = 0; i < oids.size(); ++i) {
        EXPECT_EQ(ber::oidText(reply->bindings[i].oid), oids[i]);
        EXPECT_EQ(reply->bindings[i].tag, ber::kNull);
    }
}

// Feeds each returned identifier into the next request, starting at 1.3, which lies above all
// objects. The end shows as noSuchName after the last one. Twenty rounds are more than the seven
// objects need, so an agent that repeats itself fails the comparison instead of looping forever.
TEST_F(PrnsimAgent, GetNextWalksInOrderAndEnds)
{
    std::vector<std::string> walked;
    std::string at = "1.3";
    for (int i = 0; i < 20; ++i) {
        const auto reply = ask(simtest::request(snmp::kGetNextRequest, "public", { at }));
        ASSERT_TRUE(reply);
        if (reply->errorStatus != 0) {
            EXPECT_EQ(reply->errorStatus, snmp::kNoSuchName);
            break;
        }
        at = ber::oidText(reply->bindings.at(0).oid);
        walked.push_back(at);
    }
    EXPECT_EQ(walked,
              (std::vector<std::string> { oids::kSysObjectId, oids::kSysName, "1.3.6.1.2.1.2.2.1.6.1",
                                          oids::kRawPort, oids::kDeviceId, oids::kFirmwareVersion,
                                          oids::kVariantCode }));
}

TEST_F(PrnsimAgent, SetNeedsTheWriteCommunityAndAValidPort)
{
    const ber::Bytes oid = *ber::encodeOid(oids::kRawPort);
    // Builds a SetRequest with ready-made bindings, which allows values of the wrong type or
    // range.
    auto set = [&](const std::string& community, std::vector<snmp::VarBind> bindings) {
        auto m = simtest::message(snmp::kSetRequest, community, {});
        m.bindings = std::move(bindings);
        return ask(snmp::buildMessage(m));
    };
    const snmp::VarBind port9101 { oid, ber::kInteger, ber::encodeInteger(9101) };

    EXPECT_FALSE(set("public", { port9101 })) << "read community must not write";
    struct Case
    {
        snmp::VarBind binding;
        int64_t status;
    };
    // 23 8D is 9101 in bytes, but sent as an octet string it has the wrong type. 0 and 65536 lie
    // just outside the valid ports. sysName can be read but not written, and answers noSuchName
    // rather than badValue.
    const Case bad[] = {
        { { oid, ber::kOctetString, hexBytes("238D") }, snmp::kBadValue },
        { { oid, ber::kInteger, ber::encodeInteger(0) }, snmp::kBadValue },
        { { oid, ber::kInteger, ber::encodeInteger(65536) }, snmp::kBadValue },
        { { *ber::encodeOid(oids::kSysName), ber::kOctetString, hexBytes("41") }, snmp::kNoSuchName },
    };
    for (const Case& c : bad) {
        // The bad binding comes second: the first one must not be applied either.
        const auto reply = set("private", { port9101, c.binding });
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->errorStatus, c.status);
        EXPECT_EQ(reply->errorIndex, 2);
        // Reads the port back after each refused request: it must still be 9100, although the
        // first binding alone would have been valid.
        const auto now = ask(simtest::request(snmp::kGetRequest, "public", { oids::kRawPort }));
        EXPECT_EQ(now->bindings.at(0).value, hexBytes("238C"));
    }
    const auto reply = set("private", { port9101 });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->errorStatus, 0);
    EXPECT_EQ(reply->bindings.at(0).value, ber::encodeInteger(9101));
    // The write community reads as well.
    const auto now = ask(simtest::request(snmp::kGetRequest, "private", { oids::kRawPort }));
    ASSERT_TRUE(now);
    EXPECT_EQ(now->bindings.at(0).value, ber::encodeInteger(9101));
}

// The version field holds 0 for SNMPv1, so 1 stands for v2c. A response is not a request, and
// communities are compared with case. In each of these cases the agent keeps silent instead of
// sending an error.
TEST_F(PrnsimAgent, WhatIsNotAnSnmpV1RequestGetsNoReply)
{
    auto v2c = simtest::message(snmp::kGetRequest, "public", { oids::kSysName });
    v2c.version = 1;
    auto response = simtest::message(snmp::kGetResponse, "public", { oids::kSysName });
    const ber::Bytes cases[] = {
        snmp::buildMessage(v2c),
        snmp::buildMessage(response),
        simtest::request(snmp::kGetRequest, "Public", { oids::kSysName }),
        simtest::request(snmp::kGetRequest, "", { oids::kSysName }),
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ask(c));
}

TEST_F(PrnsimAgent, MangledRequestsGetNoReply)
{
    const ber::Bytes good
        = simtest::request(snmp::kGetRequest, "public", { oids::kSysName, oids::kDeviceId });
    // The untouched request must be answered first; otherwise the silence below would prove
    // nothing.
    ASSERT_TRUE(ask(good));
    // Every truncation, and one byte too many.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(ask(ber::Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)))) << n;
    auto longer = good;
    longer.push_back(0);
    EXPECT_FALSE(ask(longer));
    // Lengths that point past the end or are absurdly large, at every length byte.
    for (size_t pos = 1; pos < good.size(); ++pos) {
        // As a length byte, 7F claims 127 bytes, 80 is the indefinite form, 84 announces four
        // length bytes and FF an absurd number of them. The loop also reaches content bytes, where
        // a changed value can leave a valid request, so no particular outcome is expected.
        for (uint8_t v : { uint8_t { 0x7F }, uint8_t { 0x80 }, uint8_t { 0x84 }, uint8_t { 0xFF } }) {
            auto bad = good;
            bad[pos] = v;
            (void)answerDatagram(bad, printer, printer.agentOptions()); // must not crash
        }
    }
    // Hand-made datagrams: huge or overrunning lengths at the outer levels.
    for (const char* hex : { "3084FFFFFFFF020100", "30820000", "3000", "30030201",
                             "300B02010004067075626C6963", "3011020100040670756275626C6963A084FFFFFFFF" })
        EXPECT_FALSE(ask(hexBytes(hex))) << hex;
}

// Each device ID holds 144 characters of status record besides its other fields, so three of them
// cannot fit into 484 bytes. The error reply repeats the three identifiers with null values, which
// does fit, and index 0 says that no single binding is to blame.
TEST_F(PrnsimAgent, OversizedRepliesBecomeTooBig)
{
    const auto reply = ask(
        simtest::request(snmp::kGetRequest, "public", { oids::kDeviceId, oids::kDeviceId, oids::kDeviceId }));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->errorStatus, snmp::kTooBig);
    EXPECT_EQ(reply->errorIndex, 0);
    EXPECT_EQ(reply->bindings.size(), 3u);
    EXPECT_EQ(reply->bindings[0].tag, ber::kNull);
}

// A hostile printer's texts: any bytes, written with escapes, up to 4 KB; a
// name too long for 484 bytes comes whole only where max-reply allows it.
TEST(PrnsimHostileTexts, EscapedBytesReachTheWireWhole)
{
    const std::string longName = std::string(1000, 'n');
    const auto c = parseCommandLine({ "--sysname", "a\\x1b]0;t\\x07\\x00\\\\x\\q\\xE2\\x80\\xAE", "--model",
                                      "M\\x0d\\x0aFAKE", "--fw-version", std::string(4096, 'v') });
    const PrinterSettings& p = c.printers.at(0);
    // The explicit length 15 is needed because the text contains a NUL. A doubled backslash
    // becomes one, and the unknown escape \q stays as two characters.
    EXPECT_EQ(p.sysName, std::string("a\x1b]0;t\x07\0\\x\\q\xE2\x80\xAE", 15));
    EXPECT_EQ(p.model, "M\r\nFAKE");
    // 4096 is the longest text accepted; one more character is refused as a configuration error.
    EXPECT_EQ(p.fwVersion.size(), 4096u);

    PrinterSettings named;
    named.sysName = longName;
    const auto request
        = simtest::request(snmp::kGetRequest, "public", { oids::kSysName, oids::kVariantCode });
    // The same 1000-byte name meets both limits: the default one turns the reply into tooBig, the
    // larger one lets the name through unshortened. The limit travels from the settings through
    // agentOptions().
    for (const size_t maxReply : { snmp::kMaxMessageSize, snmp::kMaxDatagram }) {
        named.maxReply = maxReply;
        PrinterModel printer(named, 0);
        const auto reply = answerDatagram(request, printer, printer.agentOptions());
        ASSERT_TRUE(reply);
        const auto parsed = snmp::parseMessage(*reply);
        ASSERT_TRUE(parsed);
        if (maxReply == snmp::kMaxMessageSize) {
            EXPECT_EQ(parsed->errorStatus, snmp::kTooBig);
        } else {
            EXPECT_EQ(parsed->errorStatus, 0);
            EXPECT_EQ(bytes(parsed->bindings.at(0).value), longName);
        }
    }
}

TEST_F(PrnsimAgent, ReplyFaults)
{
    const auto request = simtest::request(snmp::kGetRequest, "public", { oids::kSysName });
    AgentOptions o = printer.agentOptions();

    // The object exists, so the error can only come from the fault switch.
    o.noSuchName = true;
    auto reply = ask(request, &o);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->errorStatus, snmp::kNoSuchName);
    EXPECT_EQ(reply->errorIndex, 1);

    o = printer.agentOptions();
    o.malformed = true;
    // The fault still sends a reply, but one that the parser must refuse; silence would fail the
    // assertion before it.
    const auto broken = answerDatagram(request, printer, o);
    ASSERT_TRUE(broken);
    EXPECT_FALSE(snmp::parseMessage(*broken));

    // 485 is the first size past the normal limit. The reply may exceed the target by up to two
    // bytes, since added content can also widen a BER length field. It must stay well-formed and
    // still carry the real name.
    for (size_t size : { 485u, 600u, 1400u }) {
        o = printer.agentOptions();
        o.oversize = size;
        const auto big = answerDatagram(request, printer, o);
        ASSERT_TRUE(big);
        EXPECT_GE(big->size(), size);
        EXPECT_LE(big->size(), size + 2);
        const auto parsed = snmp::parseMessage(*big);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(bytes(parsed->bindings.at(0).value), "printer");
    }
}

// ------------------------------------------------------------ printer model

TEST(PrnsimPrinterModel, DeviceIdCarriesTheStatusRecord)
{
    PrinterSettings s;
    s.mfg = "Acme";
    s.model = "Laser 5";
    s.state = 12;
    s.errorClass = 3;
    s.errorCode = 201;
    const PrinterModel printer(s, 0);
    const std::string id = printer.deviceId();
    // The prefix is 9 characters for the maker, 12 for the model and 4 for the tag, 25 in all. The
    // record follows as 144 base64 characters, and a semicolon closes the text.
    ASSERT_EQ(id.substr(0, 25), "MFG:Acme;MDL:Laser 5;STS:");
    ASSERT_EQ(id.size(), 25u + 144u + 1u);
    EXPECT_EQ(id.back(), ';');
    const auto record = simtest::base64Decode(id.substr(25, 144));
    ASSERT_EQ(record.size(), kStatusRecordSize);
    EXPECT_EQ(record[kStateOffset], 12);
    EXPECT_EQ(record[kErrorClassOffset], 3);
    EXPECT_EQ(record[kErrorCodeOffset], 201);
    // Two bytes that belong to none of the three fields hold their own index, which shows that
    // writing the fields did not disturb their surroundings.
    EXPECT_EQ(record[8], 8);
    EXPECT_EQ(record[76], 76);
}

// Plays the trailers of each case into a new printer and notes where a download error is reported.
// Only a package that ends in kTrailerLast without such an error starts an update.
TEST(PrnsimPrinterModel, PackagesByTrailer)
{
    struct Case
    {
        const char* what;
        unsigned dlErrorFile;
        std::vector<Trailer> trailers;
        bool updating;
        int downloadErrorAt; // index into trailers, -1 for none
    };
    // dlErrorFile counts the files of a package from 1. In the last case the first cancel ends a
    // package after one file, so counting starts again: the next trailer is file 1 and the final
    // cancel is file 2, at index 2, where the error appears.
    const Case cases[] = {
        { "complete package", 0, { kTrailerNext, kTrailerLast }, true, -1 },
        { "single file", 0, { kTrailerLast }, true, -1 },
        { "cancelled", 0, { kTrailerNext, kTrailerCancel }, false, -1 },
        { "unknown trailer installs nothing", 0, { { 1, 2, 3, 4 } }, false, -1 },
        { "download error on file 1", 1, { kTrailerNext, kTrailerCancel }, false, 0 },
        { "download error on the last file", 2, { kTrailerNext, kTrailerLast }, false, 1 },
        { "counting restarts with each package",
          2,
          { kTrailerCancel, kTrailerNext, kTrailerCancel },
          false,
          2 },
    };
    for (const Case& c : cases) {
        PrinterSettings s;
        s.faults.dlErrorFile = c.dlErrorFile;
        PrinterModel printer(s, 0);
        int errorAt = -1;
        for (size_t i = 0; i < c.trailers.size(); ++i) {
            if (printer.onTrailer(c.trailers[i]).downloadError)
                errorAt = static_cast<int>(i);
        }
        EXPECT_EQ(printer.updating(), c.updating) << c.what;
        EXPECT_EQ(printer.state(), c.updating ? kStateUpdating : 0) << c.what;
        EXPECT_EQ(errorAt, c.downloadErrorAt) << c.what;
        if (errorAt >= 0) {
            EXPECT_EQ(printer.errorClass(), 1) << c.what;
            EXPECT_EQ(printer.errorCode(), 30) << c.what;
        }
    }
}

// The last trailer only starts the update. The old version and the old error remain until
// finishUpdate, which installs the next version, clears the error and returns to readyState. A
// configured newVersion takes the place of the counted one.
TEST(PrnsimPrinterModel, UpdateInstallsTheNewVersionAndClearsErrors)
{
    PrinterSettings s;
    s.readyState = 5;
    s.errorClass = 2;
    s.errorCode = 7;
    PrinterModel printer(s, 0);
    printer.onTrailer(kTrailerLast);
    EXPECT_EQ(printer.firmwareVersion(), "01.02.03") << "the old version stays while updating";
    EXPECT_EQ(printer.errorClass(), 2);
    printer.finishUpdate();
    EXPECT_FALSE(printer.updating());
    EXPECT_EQ(printer.state(), 5);
    EXPECT_EQ(printer.firmwareVersion(), "01.02.04");
    EXPECT_EQ(printer.errorClass(), 0);
    EXPECT_EQ(printer.errorCode(), 0);

    s.newVersion = "02.00.00";
    PrinterModel fixed(s, 0);
    fixed.onTrailer(kTrailerLast);
    fixed.finishUpdate();
    EXPECT_EQ(fixed.firmwareVersion(), "02.00.00");
}

// A printer whose update did not take still goes through its restart; one
// that hangs in it stays down until a changed state (a power cycle) revives it.
TEST(PrnsimPrinterModel, UpdateThatDoesNotTakeOrNeverEnds)
{
    struct Case
    {
        const char* fault;
        bool down;
        uint8_t state;
        const char* version;
    };
    // With "old-version" the printer returns to its ready state 5 but keeps its version. With
    // "no-return" it stays down in the updating state, and that also wins when both faults are
    // set.
    const Case cases[] = {
        { "old-version", false, 5, "01.02.03" },
        { "no-return", true, kStateUpdating, "01.02.03" },
        { "old-version,no-return", true, kStateUpdating, "01.02.03" },
    };
    for (const Case& c : cases) {
        PrinterSettings file;
        file.readyState = 5;
        file.errorClass = 2;
        addFaults(file.faults, c.fault);
        PrinterModel printer(file, 0);
        printer.onTrailer(kTrailerLast);
        // The pending version is the new one even where the fault will keep it from being
        // installed.
        EXPECT_EQ(printer.pendingVersion(), "01.02.04") << c.fault;
        printer.finishUpdate();
        printer.finishUpdate(); // a second end changes nothing
        EXPECT_EQ(printer.down(), c.down) << c.fault;
        EXPECT_EQ(printer.updating(), c.down) << c.fault;
        EXPECT_EQ(printer.state(), c.state) << c.fault;
        EXPECT_EQ(printer.firmwareVersion(), c.version) << c.fault;

        // Reload compares two settings and applies the differences. Here only the faults differ,
        // so a printer that is down stays down.
        PrinterSettings noFault = file;
        noFault.faults = Faults {};
        printer.reload(file, noFault);
        EXPECT_EQ(printer.down(), c.down) << c.fault << ": removing the fault does not revive it";
        PrinterSettings powerCycled = noFault;
        // A changed state acts as the power cycle: the printer is up again, no longer updating,
        // and still on the old firmware.
        powerCycled.state = 4;
        printer.reload(noFault, powerCycled);
        EXPECT_FALSE(printer.down()) << c.fault;
        EXPECT_EQ(printer.state(), 4) << c.fault;
        EXPECT_FALSE(printer.updating()) << c.fault;
        EXPECT_EQ(printer.firmwareVersion(), "01.02.03") << c.fault;
    }
}

// Reload takes the previous and the new settings and returns the names of what changed, joined by
// commas. Comparing file with file, not file with printer, is what preserves values the printer
// has changed since, such as its updated version.
TEST(PrnsimPrinterModel, ReloadTakesOnlyWhatChangedInTheFile)
{
    PrinterSettings file;
    PrinterModel printer(file, 0);
    printer.onTrailer(kTrailerLast);
    printer.finishUpdate();
    ASSERT_EQ(printer.firmwareVersion(), "01.02.04");

    PrinterSettings fresh = file;
    fresh.state = 42;
    addFaults(fresh.faults, "silent");
    EXPECT_EQ(printer.reload(file, fresh), "fault,state");
    EXPECT_EQ(printer.state(), 42);
    EXPECT_TRUE(printer.settings().faults.silent);
    EXPECT_EQ(printer.firmwareVersion(), "01.02.04") << "an unchanged fw-version does not undo the update";
    EXPECT_EQ(printer.reload(fresh, fresh), "");
}

// The last run of digits goes up by one and keeps its zero padding: 09 becomes 10, and 99 grows to
// 100. Text after the digits stays, so 1.0a gives 1.1a. A text without digits gets ".1" appended.
TEST(PrnsimVersion, LastNumberCountsUp)
{
    const std::pair<const char*, const char*> cases[] = {
        { "01.02.03", "01.02.04" },
        { "01.02.09", "01.02.10" },
        { "01.02.99", "01.02.100" },
        { "1.0a", "1.1a" },
        { "V2", "V3" },
        { "beta", "beta.1" },
        { "", ".1" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(incrementVersion(in), out) << in;
}

// ------------------------------------------------------------ configuration

TEST(PrnsimConfig, CommandLineDescribesOnePrinter)
{
    // Options work both as "--name p1" and as "--bind=...". Addresses are split at commas, and
    // repeated --fault options add up in the order of the list. The physical address may be longer
    // than six bytes; this one has nine.
    const auto c = parseCommandLine({ "--name", "p1", "--bind=127.0.0.2,::1", "--snmp-port", "1161",
                                      "--raw-port", "0", "--fault", "twice,delay=20", "--fault", "stall=100",
                                      "--phys", "00:11:22:33:44:55:66:77:88", "--rate", "200000", "--out",
                                      "o", "--ready-file", "r" });
    ASSERT_EQ(c.printers.size(), 1u);
    const PrinterSettings& p = c.printers[0];
    EXPECT_EQ(p.name, "p1");
    EXPECT_EQ(p.bind, (std::vector<std::string> { "127.0.0.2", "::1" }));
    EXPECT_EQ(p.snmpPort, 1161);
    EXPECT_EQ(p.rawPort, 0);
    EXPECT_EQ(describeFaults(p.faults), "twice,delay=20,stall=100");
    EXPECT_EQ(p.physAddress->size(), 9u);
    EXPECT_EQ(p.rate, 200000u);
    EXPECT_EQ(c.outDir, "o");
    EXPECT_EQ(c.readyFile, "r");
}

TEST(PrnsimConfig, FileSectionsStartFromTheCommandLine)
{
    testsupport::TempDir dir;
    // The file opens with a UTF-8 byte order mark, which must not hide the first comment. It also
    // mixes both comment signs, quotes, blank lines and capitals in "Printer" and "State", none of
    // which may matter.
    testsupport::writeFile(dir / "sim.ini",
                           "\xEF\xBB\xBF; comment\n"
                           "[printer a]\n"
                           "bind = 127.0.0.2\n"
                           "sysname = \"Front desk\"\n"
                           "fault = silent\n"
                           "fault = twice\n"
                           "\n"
                           "[Printer b]\n"
                           "# another comment\n"
                           "State = 7\n"
                           "rate = 0\n");
    const auto c = parseCommandLine({ "--config", (dir / "sim.ini").string(), "--snmp-port", "1600",
                                      "--fault", "refuse", "--rate", "5000" });
    ASSERT_EQ(c.printers.size(), 2u);
    EXPECT_EQ(c.printers[0].name, "a");
    EXPECT_EQ(c.printers[0].sysName, "Front desk");
    EXPECT_EQ(c.printers[0].snmpPort, 1600);
    // The two fault lines of the section add up with each other but drop the command line's
    // "refuse". Printer b names no fault and therefore inherits it.
    EXPECT_EQ(describeFaults(c.printers[0].faults), "silent,twice")
        << "a section's faults replace the defaults";
    EXPECT_EQ(c.printers[1].name, "b");
    EXPECT_EQ(c.printers[1].state, 7);
    EXPECT_EQ(c.printers[0].rate, 5000u) << "the command line's rate is every printer's default";
    EXPECT_EQ(c.printers[1].rate, 0u) << "a section's rate 0 lifts the limit";
    EXPECT_EQ(describeFaults(c.printers[1].faults), "refuse");
}

TEST(PrnsimConfig, BadInputIsRefusedWithAReason)
{
    testsupport::TempDir dir;
    struct Case
    {
        std::vector<std::string> args;
        std::string file; // written to sim.ini when not empty
        std::string expected; // part of the message
    };
    // Each row needs only a part of the message, so the wording around it can change. Several rows
    // sit just past a limit: 483 against 484, 65508 against 65507, 4097 against 4096.
    const Case cases[] = {
        { { "--colour", "red" }, "", "unknown option" },
        { { "--snmp-port", "65536" }, "", "at most 65535" },
        { { "--state", "-1" }, "", "bad value" },
        { { "--state" }, "", "needs a value" },
        { { "--name", "../etc" }, "", "bad name" },
        { { "--name", ".hidden" }, "", "bad name" },
        { { "--fault", "explode" }, "", "unknown fault" },
        { { "--fault", "stall" }, "", "needs a value" },
        { { "--fault", "silent=1" }, "", "takes no value" },
        { { "--fault", "dlerror=0" }, "", "from 1" },
        { { "--fault", "oversize=300" }, "", "above 484" },
        { { "--rate", "200KB" }, "", "bad value for rate" },
        { { "--rate", "1000000000001" }, "", "at most" },
        { { "--sysoid", "1.3.six" }, "", "bad object identifier" },
        { { "--phys", "0g" }, "", "hexadecimal" },
        { { "--sysname", "a\\xZ1" }, "", "two hexadecimal digits" },
        { { "--model", "\\x4" }, "", "two hexadecimal digits" },
        { { "--sysname", std::string(4097, 'a') }, "", "longer than 4096" },
        { { "--max-reply", "483" }, "", "at least 484" },
        { { "--max-reply", "65508" }, "", "at most 65507" },
        { { "--broadcast", "maybe" }, "", "yes or no" },
        { { "--bind", "," }, "", "at least one address" },
        { { "stray" }, "", "unexpected argument" },
        { { "--config", "CONFIG" }, "state = 1\n", "before the first" },
        { { "--config", "CONFIG" }, "[printer a]\n[printer a]\n", "two printers" },
        { { "--config", "CONFIG" }, "[device a]\n", "[printer NAME]" },
        { { "--config", "CONFIG" }, "[printer a]\nstate\n", "sim.ini:2: expected key = value" },
        { { "--config", "CONFIG" }, "[printer a]\nname = b\n", "section header" },
        { { "--config", "CONFIG" }, "; nothing\n", "no [printer NAME]" },
        { { "--config", "/nonexistent/sim.ini" }, "", "cannot read" },
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        if (!c.file.empty())
            testsupport::writeFile(dir / "sim.ini", c.file);
        // CONFIG in the table stands for the path of sim.ini, which is known only once the
        // temporary directory exists.
        for (auto& a : args)
            if (a == "CONFIG")
                a = (dir / "sim.ini").string();
        // Reaching the line after the call means that bad input was accepted. Only ConfigError is
        // caught here, so another exception type fails the test as well.
        try {
            parseCommandLine(args);
            ADD_FAILURE() << "accepted: " << args.front();
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos)
                << "message \"" << e.what() << "\" lacks \"" << c.expected << "\"";
        }
    }
}

// Every fault of the table reads back as written (at its largest argument),
// "none" clears it, and the README's table is the one --help is made from.
TEST(PrnsimConfig, FaultsReadBackAsWrittenAndTheReadmeShowsTheTable)
{
    for (const FaultRow<Faults>& row : faultTable().rows()) {
        if (!row.on)
            continue; // "none"
        // Uses the largest allowed argument, so the upper limit of each fault is tested along with
        // its name.
        std::string written(row.text.name);
        if (row.text.argument != FaultArgument::None)
            written += "=" + std::to_string(row.text.max);
        Faults faults;
        // The added spaces check that blanks around an entry are ignored.
        addFaults(faults, " " + written + " ");
        EXPECT_EQ(describeFaults(faults), written);
        // A fault with an optional argument may also be given by name alone; it then reads back
        // with its fallback value.
        if (row.text.argument == FaultArgument::Optional) {
            faults = Faults {};
            addFaults(faults, row.text.name);
            EXPECT_EQ(describeFaults(faults),
                      std::string(row.text.name) + "=" + std::to_string(row.text.fallback));
        }
        addFaults(faults, "none");
        EXPECT_EQ(describeFaults(faults), "none");
    }
    const std::string markdown = faultTable().markdown();
    EXPECT_NE(usageText().find("  dlerror=K "), std::string::npos) << usageText();
    // The generated table must appear in the README character for character, so a change to the
    // fault table needs the README updated too; the failure message prints the text to paste.
    EXPECT_NE(testsupport::readFile(testsupport::sourceDir() + "/lab/prnsim/README.md").find(markdown),
              std::string::npos)
        << "the README's Faults table should read:\n"
        << markdown;
}

// ------------------------------------------------------------ stream splitter

// Writes what the splitter reports as one line per event.
class EventSink : public SplitterSink
{
public:
    // Each event first flushes the collected file data. That joins the pieces the splitter
    // delivers into one line, so the events do not depend on how the stream was cut.
    void beginFile() override
    {
        flushData();
        events.push_back("begin");
    }
    // Only collects; the data line is written when the next event arrives.
    void fileData(std::span<const uint8_t> b) override { data.insert(data.end(), b.begin(), b.end()); }
    void endFile(const std::optional<Trailer>& t) override
    {
        flushData();
        events.push_back("end " + (t ? toHex(*t, true) : std::string("none")));
    }
    // Collects in the same way until endRecord, which writes one line for all sub-command bytes,
    // or "-" when there were none.
    void subcommand(std::span<const uint8_t> b) override
    {
        flushData();
        sub.insert(sub.end(), b.begin(), b.end());
    }
    void endRecord() override
    {
        flushData();
        events.push_back("sub " + (sub.empty() ? std::string("-") : toHex(sub, true)));
        sub.clear();
    }
    void protocolError(const std::string& what) override
    {
        flushData();
        // The first two words name the error.
        events.push_back("error " + what.substr(0, what.find(' ', what.find(' ') + 1)));
    }

    std::vector<std::string> events;

private:
    // Writes the size and the first eight hex digits of the SHA-256, short enough to read in a
    // failure and still tied to the content. Without data it writes nothing, so an empty file has
    // no data line.
    void flushData()
    {
        if (!data.empty())
            events.push_back("data " + std::to_string(data.size()) + " " + sha256Hex(data).substr(0, 8));
        data.clear();
    }
    std::vector<uint8_t> data;
    std::vector<uint8_t> sub;
};

// Feeds the stream in pieces and returns the events. The chunk size must not be 0, or the loop
// would never advance. An empty stream reaches only finish(), which must then report nothing.
std::vector<std::string> split(const ber::Bytes& stream, size_t chunk)
{
    EventSink sink;
    StreamSplitter splitter(sink);
    for (size_t pos = 0; pos < stream.size(); pos += chunk)
        splitter.feed(std::span<const uint8_t>(stream).subspan(pos, std::min(chunk, stream.size() - pos)));
    splitter.finish();
    return sink.events;
}

// Builds the line that EventSink writes for a whole file; the two formats must change together.
std::string dataEvent(const ber::Bytes& file)
{
    return "data " + std::to_string(file.size()) + " " + sha256Hex(file).substr(0, 8);
}

TEST(PrnsimStreamSplitter, FilesTrailersAndSubcommandsAtAnyChunking)
{
    const ber::Bytes a = simtest::image(5000, 1);
    const ber::Bytes b = simtest::image(4096, 2);
    const ber::Bytes empty = simtest::image(16, 3);
    const ber::Bytes raw = simtest::plainData(3000, 4);
    auto corrupt = a;
    // Flips one bit beyond the 16-byte header, so length and magic stay valid and only the
    // checksum is wrong.
    corrupt[100] ^= 1;
    auto cat = [](std::initializer_list<ber::Bytes> parts) {
        ber::Bytes out;
        for (const auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const ber::Bytes next = hexBytes("AA5555AA");
    const ber::Bytes last = hexBytes("00000000");
    const ber::Bytes cancel = hexBytes("FFFFFFFF");
    // Sub-command bytes that start like the magic but are not it.
    const ber::Bytes nearMagic = ber::Bytes { 'Q', 'F', 'W', 'I', 'M', 'G', '0', '2' };

    struct Case
    {
        const char* what;
        ber::Bytes stream;
        std::vector<std::string> events;
    };
    // An image with a header ends where its length says, so sub-commands and another image can
    // follow the trailer. Without a header the end is known only when the stream stops: the last
    // four bytes are then the trailer, whatever they hold, as with 01020304. Three bytes are too
    // few for a trailer and count as data after the error. A file with a wrong checksum is still
    // delivered and still gets its trailer.
    const Case cases[] = {
        { "headered file, last", cat({ a, last }), { "begin", dataEvent(a), "end 00000000", "sub -" } },
        { "two files, sub-commands after each",
          cat({ a, next, hexBytes("1B45"), b, last, hexBytes("0D0A") }),
          { "begin", dataEvent(a), "end AA5555AA", "sub 1B45", "begin", dataEvent(b), "end 00000000",
            "sub 0D0A" } },
        { "header only", cat({ empty, cancel }), { "begin", dataEvent(empty), "end FFFFFFFF", "sub -" } },
        { "sub-command that looks like the magic",
          cat({ a, next, nearMagic }),
          { "begin", dataEvent(a), "end AA5555AA", "sub " + toHex(nearMagic, true) } },
        { "file without header", cat({ raw, last }), { "begin", dataEvent(raw), "end 00000000", "sub -" } },
        { "file without header, garbage trailer",
          cat({ raw, hexBytes("01020304") }),
          { "begin", dataEvent(raw), "end 01020304", "sub -" } },
        { "truncated image",
          ber::Bytes(a.begin(), a.begin() + 3000),
          { "begin", dataEvent(ber::Bytes(a.begin(), a.begin() + 3000)), "error stream ended", "end none",
            "sub -" } },
        { "truncated trailer",
          cat({ a, hexBytes("0000") }),
          { "begin", dataEvent(a), "error stream ended", "end none", "sub -" } },
        { "CRC mismatch",
          cat({ corrupt, last }),
          { "begin", dataEvent(corrupt), "error image CRC-32", "end 00000000", "sub -" } },
        { "three bytes",
          hexBytes("010203"),
          { "begin", "error stream of", dataEvent(hexBytes("010203")), "end none", "sub -" } },
        { "just a trailer", last, { "begin", "end 00000000", "sub -" } },
        { "nothing", {}, {} },
    };
    for (const Case& c : cases) {
        // Chunks of 1, 3 and 7 bytes split headers and trailers at changing places. The last size
        // exceeds the stream, so everything arrives in one call, and it stays above 0 for the
        // empty stream.
        for (size_t chunk :
             { size_t { 1 }, size_t { 3 }, size_t { 7 }, size_t { 4096 }, c.stream.size() + 1 })
            EXPECT_EQ(split(c.stream, chunk), c.events) << c.what << ", chunks of " << chunk;
    }
}

TEST(PrnsimStreamSplitter, HeaderWithImpossibleLengthIsAFileWithoutHeader)
{
    auto bad = simtest::image(100, 1);
    // The length field is four bytes at offset 8, low byte first, so these two lines make it 3.
    bad[8] = 3; // length 3, below the header's own size
    bad[9] = bad[10] = bad[11] = 0;
    bad.insert(bad.end(), { 0, 0, 0, 0 });
    const auto events = split(bad, 5);
    // Only the first three events matter here. The error comes before the data, and the data is
    // all 100 bytes including the rejected header, without the four trailer bytes added above.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "begin");
    EXPECT_EQ(events[1], "error image header");
    EXPECT_EQ(events[2], dataEvent(ber::Bytes(bad.begin(), bad.end() - 4)));
}

} // namespace
