#include <fleet/Targets.h>
#include <gtest/gtest.h>

namespace {

using namespace fleet;

TEST(Targets, ParsesAddressesWithOptionalCommunity)
{
    const struct
    {
        const char* text;
        const char* host; // null: refused
        const char* community;
    } cases[] = {
        { "10.0.0.5", "10.0.0.5", "" },
        { "  10.0.0.5/private ", "10.0.0.5", "private" },
        { "fe80::1%2/public", "fe80::1%2", "public" },
        { "printer-3.example", "printer-3.example", "" },
        { "a/b/c", "a/b", "c" }, // the community follows the last '/'
        { "10.0.0.5/", nullptr, nullptr },
        { "/public", nullptr, nullptr },
        { "", nullptr, nullptr },
        { "10.0.0.5/pub lic", nullptr, nullptr },
        { "10.0.0.5\x01", nullptr, nullptr },
    };
    for (const auto& c : cases) {
        const auto spec = parseTarget(c.text);
        if (!c.host) {
            EXPECT_FALSE(spec) << c.text;
            EXPECT_FALSE(spec.error.empty());
            continue;
        }
        ASSERT_TRUE(spec) << c.text << ": " << spec.error;
        EXPECT_EQ(spec->host, c.host);
        EXPECT_EQ(spec->community, c.community);
    }
}

TEST(Targets, ListSkipsCommentsAndNamesTheBadLine)
{
    const auto list = parseTargetList("# site A\n10.0.0.1\n\n  10.0.0.2/private\r\n# end\n");
    ASSERT_TRUE(list) << list.error;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].community, "private");

    const auto bad = parseTargetList("10.0.0.1\n10.0.0.2/\n");
    EXPECT_FALSE(bad);
    EXPECT_NE(bad.error.find("line 2"), std::string::npos) << bad.error;
}

TEST(Targets, AddressRanges)
{
    const struct
    {
        const char* range;
        const char* address;
        bool inside;
    } cases[] = {
        { "10.78.0.0/24", "10.78.0.200", true },
        { "10.78.0.0/24", "10.78.1.2", false },
        { "10.78.0.7/32", "10.78.0.7", true },
        { "10.78.0.0/23", "10.78.1.255", true },
        { "0.0.0.0/0", "192.0.2.1", true },
        { "10.78.0.2-10.78.0.9", "10.78.0.9", true },
        { "10.78.0.2-10.78.0.9", "10.78.0.10", false },
        { "fe80::78:2-fe80::78:9", "fe80::78:5%2", true }, // the scope does not count
        { "fe80::/64", "fe80::78:2", true },
        { "10.78.0.0/24", "fe80::78:2", false }, // another family
        { "10.78.0.0/24", "printer-3", false },
    };
    for (const auto& c : cases) {
        const auto range = AddressRange::parse(c.range);
        ASSERT_TRUE(range) << c.range << ": " << range.error;
        EXPECT_EQ(range->contains(c.address), c.inside) << c.range << " " << c.address;
    }
    for (const char* bad :
         { "10.78.0.0/33", "10.78.0.0/", "10.78.0.9-10.78.0.2", "10.78.0.1-fe80::1", "10.78.0.1", "x/8" })
        EXPECT_FALSE(AddressRange::parse(bad)) << bad;
}

TEST(Targets, VersionsCompareNumberByNumber)
{
    const struct
    {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        { "01.03.00", "01.03.00", 0 }, { "01.02.09", "01.03.00", -1 },
        { "1.10", "1.9", 1 },          { "01.3", "1.03", 0 },
        { "1.2", "1.2.1", -1 },        { "V2.0", "V10.0", -1 },
        { "1.2a", "1.2b", -1 },        { "", "1", -1 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(compareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

} // namespace
