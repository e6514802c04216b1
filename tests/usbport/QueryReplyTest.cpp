// The readers of the two query replies on their own: every text is bounded by
// the reply and by its output.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <transfer/UsbQueryReply.h>
#include <vector>

namespace {

TEST(QueryReply, TextsRunToTheEndOfTheReplyAtMost)
{
    // A reply cut before the variant code: the variant is empty, the rest reads.
    std::vector<unsigned char> r(268, 0);
    std::memcpy(&r[44], "SER", 3);
    std::memcpy(&r[204], "1.0", 3);
    char s[32], f[32], v[32] = "old";
    ASSERT_TRUE(ParseDeviceInfoReply(r.data(), r.size(), s, sizeof s, f, sizeof f, v, sizeof v));
    EXPECT_STREQ(s, "SER");
    EXPECT_STREQ(f, "1.0");
    EXPECT_STREQ(v, "");

    // A version that runs to the end without a zero byte is as long as what is left.
    std::vector<unsigned char> full(kDeviceInfoReplySize, 'A');
    full[1] = 0;
    full[44 + 10] = 0;
    full[204 + 20] = 0;
    ASSERT_TRUE(ParseDeviceInfoReply(full.data(), full.size(), s, sizeof s, f, sizeof f, v, sizeof v));
    EXPECT_EQ(std::string(v), std::string(31, 'A')) << "the variant is cut to 31 characters";
    char small[4];
    ASSERT_TRUE(
        ParseDeviceInfoReply(full.data(), full.size(), s, sizeof s, f, sizeof f, small, sizeof small));
    EXPECT_STREQ(small, "AAA") << "and to what its output holds";

    // Too short to hold the status byte, or no reply at all.
    const unsigned char one[1] = { 0 };
    EXPECT_FALSE(ParseDeviceInfoReply(one, 1, s, sizeof s, f, sizeof f, v, sizeof v));
    EXPECT_FALSE(ParseDeviceInfoReply(nullptr, 428, s, sizeof s, f, sizeof f, v, sizeof v));
    EXPECT_FALSE(ParsePrinterNameReply(one, 1, s, sizeof s));
    // Outputs of no size take nothing, so they can only hold empty texts.
    EXPECT_FALSE(ParseDeviceInfoReply(r.data(), r.size(), s, 0, f, sizeof f, v, sizeof v));
    std::vector<unsigned char> name(kPrinterNameReplySize, 0);
    EXPECT_FALSE(ParsePrinterNameReply(name.data(), name.size(), s, 0));
    EXPECT_TRUE(ParsePrinterNameReply(name.data(), name.size(), s, 1));
    EXPECT_STREQ(s, "");
}

TEST(QueryReply, RefusedReplyLeavesTheOutputsAlone)
{
    std::vector<unsigned char> r(kDeviceInfoReplySize, 0);
    r[1] = 0x80;
    std::memcpy(&r[44], "SER", 3);
    char s[32] = "keep", f[32] = "keep", v[32] = "keep";
    EXPECT_FALSE(ParseDeviceInfoReply(r.data(), r.size(), s, sizeof s, f, sizeof f, v, sizeof v));
    EXPECT_STREQ(s, "keep");
    EXPECT_STREQ(f, "keep");
    EXPECT_STREQ(v, "keep");
}

} // namespace
