// The discovery's own pieces, white-box: the encoded sysObjectID list and the
// agent tables' add-or-update rules.
#include "Discovery.h"
#include "ProDiscovery.h"
#include "SnmpTestKit.h"

#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace prnnet;
using prnnettest::Bytes;

TEST(SysOidList, ReadsSixteenTextsAndMatchesWholeValuesOnly)
{
    std::string list;
    // Seventeen texts, numbered 0 to 16, each with its own terminator. The list takes sixteen, so
    // the one ending in 15 is the last to match and the one ending in 16 is dropped.
    for (int i = 0; i < 17; ++i)
        list += "1.3.6.1.4.1.32473.1." + std::to_string(i) + '\0';
    list += '\0';
    const SysOidList l = encodeSysOidList(list.c_str());
    EXPECT_EQ(l.count, 16);
    const Bytes sixteenth = prnnettest::oidBytes("1.3.6.1.4.1.32473.1.15");
    const Bytes seventeenth = prnnettest::oidBytes("1.3.6.1.4.1.32473.1.16");
    // Starts with all the bytes of an accepted identifier. Together with the shortened one below,
    // it shows that a common prefix is not a match in either direction.
    const Bytes longer = prnnettest::oidBytes("1.3.6.1.4.1.32473.1.15.1");
    EXPECT_TRUE(l.matches(sixteenth.data(), sixteenth.size()));
    EXPECT_FALSE(l.matches(seventeenth.data(), seventeenth.size()));
    EXPECT_FALSE(l.matches(longer.data(), longer.size()));
    EXPECT_FALSE(l.matches(sixteenth.data(), sixteenth.size() - 1));

    // A text that does not encode matches only an empty value; one too long
    // for its 32-byte slot matches nothing.
    const std::string tooLong
        = "1.3.6.1.4.1.32473.1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.24.25";
    // Joined piece by piece because a literal with an embedded \0 would be cut there when
    // converted to std::string.
    const std::string odd = std::string("1.3.x") + '\0' + tooLong + '\0' + '\0';
    const SysOidList o = encodeSysOidList(odd.c_str());
    // Both entries count although neither holds a usable identifier.
    ASSERT_EQ(o.count, 2);
    EXPECT_TRUE(o.matches(nullptr, 0));
    const Bytes full = prnnettest::oidBytes(tooLong);
    EXPECT_FALSE(o.matches(full.data(), full.size()));
    // Encoding a single identifier treats the same text differently: it gives an empty list, where
    // the list above keeps a counted entry that matches nothing.
    EXPECT_EQ(encodeOneSysOid(tooLong.c_str()).count, 0);
    EXPECT_EQ(encodeSysOidList("\0").count, 0);
}

TEST(AgentTables, UpdateKeepsUnsuppliedFieldsAndAFullTableOnlyUpdates)
{
    AgentTableV4 table;
    const std::string longText(300, 'v');
    AgentFields first;
    first.name = "first";
    first.text1 = "01.00.00";
    first.text2 = longText.c_str();
    ASSERT_TRUE(table.addOrUpdate("10.0.0.1", MemberTexts::Enterprise, first));
    AgentFields later;
    // Supplies only text1. The name and the long variant from the first call have to survive the
    // update.
    later.text1 = "02.00.00";
    ASSERT_TRUE(table.addOrUpdate("10.0.0.1", MemberTexts::Enterprise, later));
    const AGENT_INFO& e = table.entries()[0];
    EXPECT_STREQ(e.name, "first");
    EXPECT_STREQ(e.texts.ex1.firmware, "02.00.00");
    EXPECT_EQ(std::strlen(e.texts.ex1.variant), sizeof e.texts.ex1.variant - 1) << "cut to fit";

    // Fills the table to its 64 entries, counting the one already there.
    for (int i = 2; i <= 64; ++i)
        ASSERT_TRUE(table.addOrUpdate(("10.0.0." + std::to_string(i)).c_str(), MemberTexts::None, first));
    EXPECT_FALSE(table.addOrUpdate("10.0.0.65", MemberTexts::None, first));
    // The last agent is already known, so a full table still accepts its new name; only the
    // address ending in 65 is turned away.
    later.name = "renamed";
    EXPECT_TRUE(table.addOrUpdate("10.0.0.64", MemberTexts::None, later));
    EXPECT_STREQ(table.entries()[63].name, "renamed");

    AgentTableV6 six;
    in6_addr a {};
    inet_pton(AF_INET6, "fe80::1:2", &a);
    ASSERT_TRUE(six.addOrUpdate(a, 4, MemberTexts::None, first));
    // The final argument marks phase 1. The call returns true for a known agent but changes
    // nothing: the name stays "first" although `later` says "renamed", and the scope stays 4, not
    // 9.
    EXPECT_TRUE(six.addOrUpdate(a, 9, MemberTexts::None, later, true));
    EXPECT_STREQ(six.entries()[0].name, "first") << "phase 1 leaves a known agent alone";
    EXPECT_EQ(six.entries()[0].scope, 4);
}

// A table's bound stops new agents only: the library's 64 and the C++
// interface's larger one alike, each agent once, in the order it first came.
TEST(AgentTables, BoundStopsNewAgentsOnly)
{
    // More than either capacity, so both tables have to turn agents away: 236 of them at 64 and 44
    // at 256.
    const std::size_t agents = 300;
    for (const std::size_t capacity : { static_cast<std::size_t>(kMaxAgents), std::size_t { 256 } }) {
        AgentTableV4 v4(capacity);
        AgentTableV6 v6(capacity);
        AgentFields fields;
        // The second round offers the same agents in the same order. The result must not change:
        // those kept are updated and the rest refused again, since an update frees no place.
        for (int round = 0; round < 2; ++round) {
            fields.name = round == 0 ? "first" : "again";
            for (std::size_t i = 0; i < agents; ++i) {
                // The index is spread over two octets to keep the addresses distinct beyond 255;
                // agent 299 is 10.1.1.43. The IPv6 address does the same in its last two bytes.
                const std::string text = "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256);
                in6_addr a {};
                a.s6_addr[0] = 0xfe;
                a.s6_addr[1] = 0x80;
                a.s6_addr[14] = static_cast<unsigned char>(i / 256);
                a.s6_addr[15] = static_cast<unsigned char>(i % 256);
                EXPECT_EQ(v4.addOrUpdate(text.c_str(), MemberTexts::None, fields), i < capacity) << text;
                EXPECT_EQ(v6.addOrUpdate(a, 2, MemberTexts::None, fields), i < capacity) << text;
            }
        }
        ASSERT_EQ(v4.entries().size(), capacity);
        ASSERT_EQ(v6.entries().size(), capacity);
        EXPECT_STREQ(v4.entries()[0].address, "10.1.0.0");
        // The last kept agent carries the second round's name, while the checks on the first and
        // last address show that updates did not reorder the table.
        EXPECT_STREQ(v4.entries()[capacity - 1].name, "again") << "a kept agent is still updated";
        EXPECT_EQ(v6.entries()[capacity - 1].address[15], static_cast<unsigned char>((capacity - 1) % 256));
        EXPECT_STREQ(v6.entries()[capacity - 1].name, "again");
        v4.clear();
        EXPECT_TRUE(v4.entries().empty());
    }
}

// The device ID gives manufacturer and model; a missing key gives an empty text.
TEST(ProReply, DeviceIdGivesManufacturerAndModel)
{
    const ProSpec spec = proSpec(ProMember::Ex2);
    const SysOidList accepted = encodeSysOidList("1.3.6.1.4.1.32473.1.2\0");
    AgentTableV4 v4;
    AgentTableV6 v6;
    ReplyScratch scratch;
    // Holds the settings, the two tables and the scratch space for every reply. It is built once
    // outside the loop, so the second reply is handled with whatever the first left in it.
    ProReplyContext context { spec, accepted, &v4, &v6, scratch, {} };
    sockaddr_storage from {};
    auto& in = reinterpret_cast<sockaddr_in&>(from);
    in.sin_family = AF_INET;
    struct Case
    {
        const char* deviceId;
        const char* manufacturer;
        const char* model;
    };
    // The first ID has another key between the two wanted ones; the second has no model, which
    // must come out as an empty text and not as the previous agent's.
    const Case cases[]
        = { { "MFG:Acme;CMD:PCL;MDL:Laser 5;", "Acme", "Laser 5" }, { "MFG:Acme;", "Acme", "" } };
    int host = 1;
    for (const Case& c : cases) {
        in.sin_addr.s_addr = htonl(0x0A000000u + static_cast<unsigned>(host));
        // The object identifier must be one from the accepted list; the name and the device ID
        // then supply the entry's texts.
        const Bytes reply = prnnettest::makeMessage(
            "public", 0,
            { { "1.3.6.1.2.1.1.2.0", 0x06, prnnettest::oidBytes("1.3.6.1.4.1.32473.1.2") },
              { "1.3.6.1.2.1.1.5.0", 0x04, prnnettest::textBytes("p") },
              { prnnettest::kDeviceIdOid, 0x04, prnnettest::textBytes(c.deviceId) } });
        // Has to stop the test on failure, because the next line indexes the entry this reply
        // should have added.
        ASSERT_TRUE(acceptProReply(context, reply.data(), reply.size(), from)) << c.deviceId;
        const AGENT_INFO& e = v4.entries()[static_cast<std::size_t>(host - 1)];
        EXPECT_STREQ(e.texts.ex2.manufacturer, c.manufacturer);
        EXPECT_STREQ(e.texts.ex2.model, c.model);
        ++host;
    }
}

// A search of one family only has no table for the other: a reply from the
// other family is passed over, and one from the searched family is taken.
TEST(ProReply, ReplyOfAFamilyNotSearchedIsPassedOver)
{
    const ProSpec spec = proSpec(ProMember::Ex2);
    const SysOidList accepted = encodeSysOidList("1.3.6.1.4.1.32473.1.2\0");
    // The same bytes serve all four calls below, so the sender's address family alone decides
    // whether a reply is taken.
    const Bytes reply = prnnettest::makeMessage(
        "public", 0,
        { { "1.3.6.1.2.1.1.2.0", 0x06, prnnettest::oidBytes("1.3.6.1.4.1.32473.1.2") },
          { "1.3.6.1.2.1.1.5.0", 0x04, prnnettest::textBytes("p") },
          { prnnettest::kDeviceIdOid, 0x04, prnnettest::textBytes("MFG:Acme;MDL:Laser 5;") } });
    sockaddr_storage fromV4 {};
    auto& in = reinterpret_cast<sockaddr_in&>(fromV4);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(0x0A000001u);
    sockaddr_storage fromV6 {};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(fromV6);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr.s6_addr[0] = 0xfd;
    in6.sin6_addr.s6_addr[15] = 1;

    AgentTableV4 v4;
    AgentTableV6 v6;
    ReplyScratch scratch;
    // A null table marks its family as not searched, so the IPv6 reply has to be refused without
    // touching that pointer.
    ProReplyContext onlyV4 { spec, accepted, &v4, nullptr, scratch, {} };
    EXPECT_FALSE(acceptProReply(onlyV4, reply.data(), reply.size(), fromV6));
    EXPECT_TRUE(acceptProReply(onlyV4, reply.data(), reply.size(), fromV4));
    ProReplyContext onlyV6 { spec, accepted, nullptr, &v6, scratch, {} };
    EXPECT_FALSE(acceptProReply(onlyV6, reply.data(), reply.size(), fromV4));
    EXPECT_TRUE(acceptProReply(onlyV6, reply.data(), reply.size(), fromV6));
    // One entry each: the accepted reply went into its own family's table and the refused ones
    // left no trace.
    EXPECT_EQ(v4.entries().size(), 1U);
    EXPECT_EQ(v6.entries().size(), 1U);
}

} // namespace
