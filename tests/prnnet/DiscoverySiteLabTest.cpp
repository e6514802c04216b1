// Discovery of a site larger than the exports' tables, on the virtual printer
// LAN with 250 printers: the C++ interface lists every printer once per
// family, with the texts the lab gave it; FindSnmpAgentProEx1 on the same LAN
// still stops at 64 per family, and what it lists the interface lists alike.
#include "TestSupport.h"
#include "prnnet/Discover.h"
#include "prnnet/prnnet.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <net/if.h>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Texts = std::tuple<std::string, std::string, std::string>; // name, firmware, variant

// What the export handed over, per family, keyed by address text.
std::map<std::string, Texts> g_exportV4;
std::map<std::string, Texts> g_exportV6;
int g_exportCalls = 0;

const char kList[] = "1.3.6.1.4.1.32473.1.2\0";

void onV4(const char* address, const char* name, const char* firmware, const char* variant)
{
    ++g_exportCalls;
    g_exportV4[address] = Texts { name, firmware, variant };
}

void onV6(const unsigned char* address, int, const char* name, const char* firmware, const char* variant)
{
    ++g_exportCalls;
    char text[INET6_ADDRSTRLEN] {};
    inet_ntop(AF_INET6, address, text, sizeof text);
    g_exportV6[text] = Texts { name, firmware, variant };
}

// The lab's defaults for printer i (lab/lan/README.md).
Texts labTexts(int i)
{
    static const char* const variants[] = { "JP01", "US01", "EU01", "CN01" };
    char firmware[16];
    std::snprintf(firmware, sizeof firmware, "01.%02d.%02d", (i - 1) % 4, i);
    return Texts { "Lab printer " + std::to_string(i), firmware, variants[(i - 1) % 4] };
}

// Printer index from its address: host number minus one, the last IPv4 octet
// or the last group of fe80::78:h (written in decimal).
int printerIndex(const std::string& address)
{
    const auto cut = address.find_last_of(".:");
    return std::atoi(address.c_str() + cut + 1) - 1;
}

TEST(DiscoverySite, InterfaceListsEveryPrinterWhileTheExportStopsAt64)
{
    if (testsupport::envText("PRNLAB") != "1")
        GTEST_SKIP() << "runs under lab/lan/lab.sh";
    const std::set<std::string> labV4 = testsupport::wordSet(testsupport::envText("PRNLAB_IPV4"));
    const std::set<std::string> labV6 = testsupport::wordSet(testsupport::envText("PRNLAB_IPV6"));
    const int scope = static_cast<int>(if_nametoindex(testsupport::envText("PRNLAB_IFACE").c_str()));
    ASSERT_EQ(labV4.size(), 250u);
    ASSERT_EQ(labV6.size(), 250u);

    // prnflash's default timing: one request per local address, one pass, 2000 ms.
    prnnet::DiscoverOptions options;
    options.sysOids = { "1.3.6.1.4.1.32473.1.2" };
    const auto start = std::chrono::steady_clock::now();
    const auto found = prnnet::discoverAgents(options);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(found.has_value());
    EXPECT_LT(took, std::chrono::milliseconds(options.waitMs + 10000)) << "the listening time bounds a call";

    std::map<std::string, Texts> v4, v6;
    std::size_t rowsV4 = 0, rowsV6 = 0;
    bool ipv6Seen = false;
    for (const prnnet::FoundAgent& a : *found) {
        ASSERT_TRUE(a.family == 4 || a.family == 6) << a.family;
        if (a.family == 4) {
            EXPECT_FALSE(ipv6Seen) << "IPv4 agents come first";
            EXPECT_EQ(a.scope, 0);
            ++rowsV4;
            v4[a.address] = Texts { a.name, a.firmware, a.variant };
        } else {
            ipv6Seen = true;
            EXPECT_EQ(a.scope, scope) << a.address;
            ++rowsV6;
            v6[a.address] = Texts { a.name, a.firmware, a.variant };
        }
        EXPECT_EQ((Texts { a.name, a.firmware, a.variant }), labTexts(printerIndex(a.address))) << a.address;
    }
    EXPECT_EQ(rowsV4, 250u) << "each printer once over IPv4";
    EXPECT_EQ(rowsV6, 250u) << "each printer once over IPv6";
    std::set<std::string> keysV4, keysV6;
    for (const auto& [address, texts] : v4)
        keysV4.insert(address);
    for (const auto& [address, texts] : v6)
        keysV6.insert(address);
    EXPECT_EQ(keysV4, labV4);
    EXPECT_EQ(keysV6, labV6);

    // The export, with the same timing, on the same LAN: its 64-entry tables.
    ASSERT_EQ(FindSnmpAgentProEx1(nullptr, 1, "255.255.255.255", "", options.sendCount, options.sendPauseMs,
                                  options.waitMs, options.passes, kList, onV4, onV6),
              1);
    EXPECT_EQ(g_exportV4.size(), 64u);
    EXPECT_EQ(g_exportV6.size(), 64u);
    EXPECT_EQ(g_exportCalls, 128) << "one callback per table entry";
    for (const auto& [address, texts] : g_exportV4)
        EXPECT_EQ(texts, v4[address]) << address;
    for (const auto& [address, texts] : g_exportV6)
        EXPECT_EQ(texts, v6[address]) << address;
}

} // namespace
