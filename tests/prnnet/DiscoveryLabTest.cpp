// Discovery on the virtual printer LAN (lab/lan/lab.sh): 64 printers, each
// with its own IPv4 address and IPv6 link-local address, on one bridge with
// the manager. Every family of exports finds all of them.
#include "TestSupport.h"
#include "prnnet/prnnet.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <net/if.h>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace {

// Held by onFound and onName while they record a result. The tests read the sets after the export
// has returned.
std::mutex g_lock;
std::set<std::string> g_v4;
std::set<std::string> g_v6;
std::set<std::string> g_names;
std::set<int> g_scopes;
int g_reports = 0;

// The list ends with an empty text: the written \0 closes the only entry, and the literal's own
// terminator ends the list.
const char kList[] = "1.3.6.1.4.1.32473.1.2\0";

// Turns the 16 address bytes into inet_ntop's text form, so PRNLAB_IPV6 has to spell its addresses
// the same way to compare equal.
std::string v6Text(const unsigned char* a)
{
    char text[INET6_ADDRSTRLEN] {};
    inet_ntop(AF_INET6, a, text, sizeof text);
    return text;
}

void onV4(const char* address, const char* name, const char*, const char*)
{
    g_v4.insert(address);
    g_names.insert(name);
}

void onV6(const unsigned char* address, int scope, const char* name, const char*, const char*)
{
    g_v6.insert(v6Text(address));
    g_scopes.insert(scope);
    g_names.insert(name);
}

// Adapts the callback without firmware and variant; the nulls do no harm because onV6 ignores
// both.
void onPlainV6(const unsigned char* address, int scope, const char* name)
{
    onV6(address, scope, name, nullptr, nullptr);
}

void onFound(const AGENT_ADDRESS* a)
{
    const std::lock_guard guard(g_lock);
    g_v4.insert(a->agent);
    // Counts calls, since the set would hide a printer reported twice.
    ++g_reports;
}

void onName(const char*, const char* name)
{
    const std::lock_guard guard(g_lock);
    g_names.insert(name);
}

class DiscoveryLab : public testing::Test
{
protected:
    void SetUp() override
    {
        if (testsupport::envText("PRNLAB") != "1")
            GTEST_SKIP() << "runs under lab/lan/lab.sh";
        // The callbacks write to globals that outlive a test, so each test has to start from empty
        // ones.
        g_v4.clear();
        g_v6.clear();
        g_names.clear();
        g_scopes.clear();
        g_reports = 0;
        m_v4 = testsupport::wordSet(testsupport::envText("PRNLAB_IPV4"));
        m_v6 = testsupport::wordSet(testsupport::envText("PRNLAB_IPV6"));
        m_scope = static_cast<int>(if_nametoindex(testsupport::envText("PRNLAB_IFACE").c_str()));
        // Makes sure the lab handed over 64 distinct addresses before any search is compared with
        // them.
        ASSERT_EQ(m_v4.size(), 64u);
    }

    std::set<std::string> m_v4, m_v6;
    int m_scope = 0;
};

// Broadcast and multicast with three sends each: every printer once per family.
TEST_F(DiscoveryLab, ProEx1FindsEveryPrinterOverBothFamilies)
{
    ASSERT_EQ(FindSnmpAgentProEx1(nullptr, 1, "255.255.255.255", "", 3, 0, 2000, 1, kList, onV4, onV6), 1);
    EXPECT_EQ(g_v4, m_v4);
    EXPECT_EQ(g_v6, m_v6);
    // Equality with a one-element set also fails if any reply came in with another interface's
    // scope.
    EXPECT_EQ(g_scopes, std::set<int> { m_scope });
    EXPECT_EQ(g_names.size(), 64u) << "one sysName per printer";
}

TEST_F(DiscoveryLab, ClassicAndTwoPhaseFindEveryPrinter)
{
    ASSERT_EQ(FindSnmpAgentEx(nullptr, 1, "255.255.255.255", 2000, kList, onFound, onName), 1);
    EXPECT_EQ(g_v4, m_v4);
    EXPECT_EQ(g_reports, 64) << "one local address, one reply each";
    EXPECT_EQ(g_names.size(), 64u);

    // The IPv4 search has already filled in all 64 names; without this the check below would pass
    // even if the IPv6 search reported none.
    g_names.clear();
    ASSERT_EQ(FindSnmpAgentExV6(nullptr, 1, "", 2000, kList, 0, onPlainV6), 1);
    EXPECT_EQ(g_v6, m_v6);
    EXPECT_EQ(g_names.size(), 64u);
}

} // namespace
