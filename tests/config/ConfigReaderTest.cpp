// The configuration readers over real files, plain and encoded.
#include "TestSupport.h"
#include "config/Config.h"
#include "config/ConfigAlphabet.h"

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

// The size is passed along, so a text with a zero byte inside is encoded whole. Since the cases
// are made with the program's own encoder, they test reading; the alphabet itself is pinned by the
// tests with literal text.
std::string encoded(const std::string& plain)
{
    return EncodeConfigValue(reinterpret_cast<const unsigned char*>(plain.data()),
                             static_cast<int>(plain.size()))
        .toStdString();
}

// Replaces the second of the two leading check digits with a different one: '0' becomes '1',
// anything else '0'. The body stays intact, so a refusal can only come from the check. Needs at
// least two characters.
std::string flipCheck(std::string e)
{
    e[1] = e[1] == '0' ? '1' : '0';
    return e;
}

struct ReadCase
{
    const char* name;
    int encoding;
    bool asInt;
    std::string stored; // the value line's text; absent when `present` is false
    bool present;
    QString def; // strings; for ints the default is `defInt`
    // Room including the terminator: size 5 leaves "0123" of "0123456789".
    int size;
    QString expectText; // strings
    // Plain strings count the characters delivered, encoded ones the bytes decoded even if the
    // buffer cut them: with size 5 the ten digits give 4 plain but 10 encoded. An encoded value
    // that cannot be decoded gives 0 together with the default text.
    int expectResult; // strings: the count; ints: the value
    // No stored number in the table equals -99, so getting it back means that the default was
    // used.
    int defInt = -99;
};

void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConfigReadTest : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(ConfigReadTest, ReadsAsTheFileSays)
{
    const ReadCase& c = GetParam();
    testsupport::TempDir dir;
    // Other=x keeps [Sec] in the file, so a case without a value lacks only the key and not the
    // whole section.
    std::string content = "[General]\nEncoding=" + std::to_string(c.encoding) + "\n[Sec]\nOther=x\n";
    if (c.present)
        content += "Key=" + c.stored + "\n";
    testsupport::writeFile(dir / "prnflash.cfg", content);
    const QString path = QString::fromStdString((dir / "prnflash.cfg").string());

    if (c.asInt) {
        EXPECT_EQ(ReadConfigInt(c.encoding, "Sec", "Key", c.defInt, path), c.expectResult);
        return;
    }
    // The marker shows that `out` is written in every case, even where the result is an empty
    // string.
    QString out = "untouched";
    // Asks for "sec" and "KEY" while the file has "Sec" and "Key", so each string case also checks
    // that names are matched without regard to case.
    EXPECT_EQ(ReadConfigString(c.encoding, "sec", "KEY", c.def, out, c.size, path), c.expectResult);
    EXPECT_EQ(out, c.expectText);
}

// 256 bytes is the longest encoded value accepted. One more gives the default, although the buffer
// of 512 would have room for it.
const std::string k256(256, 'z');
const std::string k257(257, 'z');

// "0000" as a default: check digits "00" fit the body "00", which decodes to
// one byte. "00.00.00": '.' is no symbol, so "0000" decodes to three bytes.
// Both follow from the alphabet, where '0' has the value 27.
const ReadCase kReadCases[] = {
    { "PlainText", 0, false, "Hello World", true, "d", 64, "Hello World", 11 },
    { "PlainQuotedKeepsBlanks", 0, false, "\" a b \"", true, "d", 64, " a b ", 5 },
    { "PlainCutToBuffer", 0, false, "0123456789", true, "d", 5, "0123", 4 },
    { "PlainCutKeepsSurrogatePairWhole", 0, false, "ab\xF0\x9F\x98\x80", true, "", 4, "ab", 2 },
    { "PlainMissingGivesDefault", 0, false, "", false, "dflt", 64, "dflt", 4 },
    { "PlainValueLooksEncoded", 0, false, encoded("x"), true, "", 64, QString::fromStdString(encoded("x")),
      static_cast<int>(encoded("x").size()) },
    { "EncodedText", 1, false, encoded("Hello"), true, "d", 64, "Hello", 5 },
    { "EncodedUtf8", 1, false, encoded("Gr\xC3\xBC\xC3\x9F"), true, "d", 64, QString::fromUtf8("Grüß"), 6 },
    { "EncodedEmptyValue", 1, false, encoded(""), true, "d", 64, "", 0 },
    { "EncodedCutToBufferCountsBytes", 1, false, encoded("0123456789"), true, "d", 5, "0123", 10 },
    { "EncodedZeroByteEndsText", 1, false, encoded(std::string("ab\0cd", 5)), true, "d", 64, "ab", 5 },
    { "EncodedWrongCheck", 1, false, flipCheck(encoded("Hello")), true, "dflt", 64, "dflt", 0 },
    // "Hello" as the alphabet encodes it; its check digits hold a letter.
    { "EncodedLiteral", 1, false, "0DS+NW0+J=", true, "dflt", 64, "Hello", 5 },
    { "EncodedLowerCaseCheck", 1, false, "0dS+NW0+J=", true, "dflt", 64, "dflt", 0 },
    { "EncodedPlainValue", 1, false, "Hello", true, "dflt", 64, "dflt", 0 },
    { "EncodedMissingEmptyDefault", 1, false, "", false, "", 64, "", 0 },
    { "EncodedMissingDefault0000", 1, false, "", false, "0000", 64, "m", 1 },
    { "EncodedMissingDefaultVersion", 1, false, "", false, "00.00.00", 64, QString::fromUtf8("m\xB6\xDB", 3),
      3 },
    { "Encoded256Bytes", 1, false, encoded(k256), true, "d", 512, QString::fromStdString(k256), 256 },
    { "EncodedOver256Bytes", 1, false, encoded(k257), true, "dflt", 512, "dflt", 0 },
    { "EncodedFailureCutsDefault", 1, false, "junk", true, "default", 4, "def", 0 },
    { "PlainInt", 0, true, "12abc", true, "", 0, "", 12 },
    { "PlainIntMissing", 0, true, "", false, "", 0, "", -99 },
    { "EncodedInt", 1, true, encoded("42"), true, "", 0, "", 42 },
    { "EncodedNegativeInt", 1, true, encoded(" -7 ms"), true, "", 0, "", -7 },
    { "EncodedIntNotANumber", 1, true, encoded("abc"), true, "", 0, "", -99 },
    { "EncodedIntEmpty", 1, true, encoded(""), true, "", 0, "", -99 },
    { "EncodedIntSaturates", 1, true, encoded("99999999999"), true, "", 0, "", 2147483647 },
    { "EncodedIntWrongCheck", 1, true, flipCheck(encoded("42")), true, "", 0, "", -99 },
    { "EncodedIntMissing", 1, true, "", false, "", 0, "", -99 },
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigReadTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Files already in the field must keep decoding: this pins the alphabet.
TEST(ConfigCodec, KnownEncodingOfAFixedText)
{
    // The leading 33 is the exclusive or of the twelve characters after it, in hex. Eight bytes
    // make three groups of four characters, and the last group, holding two bytes, is filled up
    // with one '='.
    EXPECT_EQ(encoded("prnflash"), "33f8bD21TyfVh=");
    EXPECT_EQ(std::string(config_alphabet::kSymbols).size(), 64u);
    // Checks that valueOf is the exact inverse of the symbol table; a symbol listed twice would
    // fail at one of its places.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(config_alphabet::valueOf(static_cast<unsigned char>(config_alphabet::kSymbols[i])), i);
    for (const char c : std::string("=;[]\"' \t"))
        EXPECT_EQ(config_alphabet::valueOf(static_cast<unsigned char>(c)), -1) << c;
}

TEST(ConfigCodec, EveryLengthRoundTripsAndRoomIsEnforced)
{
    std::vector<unsigned char> data(300);
    // 37 is odd, so the sequence passes through all 256 byte values before it repeats.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 37 + 11);
    for (int len = 0; len <= 300; ++len) {
        const QByteArray e = EncodeConfigValue(data.data(), len);
        // One byte more than the longest value, filled with 0xEE, so that a write just past the
        // decoded bytes shows at every length, 300 included.
        std::vector<unsigned char> out(301, 0xEE);
        ASSERT_EQ(DecodeConfigValue(e.constData(), out.data(), 300), len) << len;
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + len, out.begin())) << len;
        EXPECT_EQ(out[static_cast<std::size_t>(len)], 0xEE) << "wrote past the decoded bytes at " << len;
        // One byte too few must refuse the value and not shorten it. Length 0 is left out because
        // it has no smaller room.
        if (len > 0) {
            EXPECT_EQ(DecodeConfigValue(e.constData(), out.data(), len - 1), -1) << len;
        }
    }
}

TEST(ConfigCodec, DecodeEdges)
{
    unsigned char out[16];
    const std::string hi = encoded("Hi!?"); // two groups: "Hi!" and "?=="
    // Two check digits are the least a value can have, so "" and "0" are refused, while "00" is a
    // valid empty value: the exclusive or of no characters is 0.
    struct Case
    {
        const char* what;
        const char* text;
        int room;
        int expect;
    } cases[] = {
        { "empty text", "", 16, -1 },       { "one character", "0", 16, -1 },
        { "empty body", "00", 16, 0 },      { "no room for a full value", hi.c_str(), 3, -1 },
        { "exact room", hi.c_str(), 4, 4 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeConfigValue(c.text, out, c.room), c.expect) << c.what;
    EXPECT_EQ(DecodeConfigValue(nullptr, out, 16), -1);
    EXPECT_EQ(DecodeConfigValue(hi.c_str(), nullptr, 16), -1);
    EXPECT_EQ(EncodeConfigValue(nullptr, 3), QByteArray());
    EXPECT_EQ(EncodeConfigValue(out, -1), QByteArray());
}

// A '=' inside the body voids its group and ends the value; characters that
// are no symbol are skipped but still count for the check digits.
TEST(ConfigCodec, PaddingInsideAndStrayCharacters)
{
    const std::string s = config_alphabet::kSymbols;
    // Puts the right check digits before any body, so that the decoder gets past the check and the
    // body is what is tested. For "00" the two equal characters cancel out, which gives "0000".
    auto withCheck = [](const std::string& body) {
        unsigned x = 0;
        for (char c : body)
            x ^= static_cast<unsigned char>(c);
        char prefix[3];
        std::snprintf(prefix, sizeof prefix, "%02X", x);
        return std::string(prefix) + body;
    };
    unsigned char out[16];
    // Full group, then a group with '=' before a symbol: three bytes only.
    EXPECT_EQ(DecodeConfigValue(withCheck(s.substr(0, 4) + s[1] + "=" + s[2] + s[3]).c_str(), out, 16), 3);
    // The same first group with stray characters spread through it.
    const std::string clean = withCheck(s.substr(4, 4));
    // The check digits here are computed over the stray characters as well. "\x80" is negative
    // where char is signed, so it also tests a byte outside ASCII.
    const std::string noisy = withCheck(std::string(".") + s[4] + "!" + s[5] + s[6] + "\x80" + s[7] + "#");
    unsigned char a[16];
    unsigned char b[16];
    // These stop the test on a failed decode, since memcmp would otherwise compare bytes that were
    // never set.
    ASSERT_EQ(DecodeConfigValue(clean.c_str(), a, 16), 3);
    ASSERT_EQ(DecodeConfigValue(noisy.c_str(), b, 16), 3);
    EXPECT_EQ(0, std::memcmp(a, b, 3));
}

} // namespace
