// Address and host utilities.
#include "SnmpTestKit.h"
#include "TestSupport.h"
#include "prnnet/prnnet.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using prnnettest::kNoNamespace;
using prnnettest::runInLoopbackOnlyNamespace;
using prnnettest::Stopwatch;

namespace {

// Results 2 and 23 are the Windows values of AF_INET and AF_INET6; Linux itself uses 10 for the
// latter. IPv6 text comes back uncompressed and with a numeric zone, %0 when none was given, so
// "fe80::1%lo" ends in %1.
TEST(NameResolution, NumericTexts)
{
    PRNFLASH_REQUIRE_ISOLATION(); // the unknown name would go to the real resolver
    struct Case
    {
        const char* host;
        int result;
        const char* text;
    };
    const Case cases[] = {
        { "192.168.0.10", 2, "192.168.0.10" },
        { "fe80::1%4", 23, "fe80:0:0:0:0:0:0:1%4" },
        { "::1", 23, "0:0:0:0:0:0:0:1%0" },
        { "2001:db8::ff00:42:8329", 23, "2001:db8:0:0:0:ff00:42:8329%0" },
        { "fe80::1%lo", 23, "fe80:0:0:0:0:0:0:1%1" },
        { "localhost", 2, "127.0.0.1" },
        { "no-such-host.invalid", 0, "untouched" },
        { nullptr, 0, "untouched" },
    };
    for (const Case& c : cases) {
        // Filled anew for each case, so a failed lookup that writes to the buffer is noticed.
        char out[64] = "untouched";
        EXPECT_EQ(NameResolution(c.host, out), c.result) << (c.host ? c.host : "null");
        EXPECT_STREQ(out, c.text) << (c.host ? c.host : "null");
    }
    EXPECT_EQ(NameResolution("::1", nullptr), 0);
}

// A zone may be a number that fits 32 bits or the name of an existing interface; 4294967296 is
// 2^32 and just too large. Brackets, prefix lengths, a trailing space and plain IPv4 are refused,
// while an IPv4-mapped address passes.
TEST(Ipv6Texts, Validity)
{
    struct Case
    {
        const char16_t* text;
        int valid;
    };
    const Case cases[] = {
        { u"fe80::1%4", 1 },
        { u"::1", 1 },
        { u"FE80:0:0:0:0:0:0:1", 1 },
        { u"fe80::1%lo", 1 },
        { u"::ffff:192.168.0.1", 1 },
        { u"192.168.0.1", 0 },
        { u"[::1]:80", 0 },
        { u"[::1]", 0 },
        { u"fe80::1/64", 0 },
        { u"fe80::1%", 0 },
        { u"fe80::1%no-such-if", 0 },
        { u"fe80::1%4294967296", 0 },
        { u"fe80::1%4%5", 0 },
        { u"fe80::\u00e91", 0 },
        { u"", 0 },
        { u"::1 ", 0 },
        { nullptr, 0 },
    };
    for (const Case& c : cases) {
        const std::u16string t = c.text ? c.text : u"(null)";
        EXPECT_EQ(IsValidIpAddrV6(c.text), c.valid) << std::string(t.begin(), t.end());
    }
    // A zone of 300 digits, 304 characters in all, must be refused like any other number past 32
    // bits.
    std::u16string longText = u"::1%";
    longText += std::u16string(300, u'1');
    EXPECT_EQ(IsValidIpAddrV6(longText.c_str()), 0);
}

// The result is no ordering: 0 means the same address, 1 a different one, and -1 that a side is
// not IPv6 text. Spelling does not matter, and a missing zone equals zone 0.
TEST(Ipv6Texts, Comparison)
{
    struct Case
    {
        const char16_t* a;
        const char16_t* b;
        int result;
    };
    const Case cases[] = {
        { u"FE80:0:0:0:0:0:0:1%4", u"fe80::1%4", 0 },
        { u"fe80::1%4", u"fe80::1%5", 1 },
        { u"fe80::1", u"fe80::1%0", 0 },
        { u"fe80::1%lo", u"fe80::1%1", 0 }, // lo is interface 1 in every namespace
        { u"fd77::1", u"fd77::2", 1 },
        { u"fe80::1%4", u"", -1 },
        { u"", u"fe80::1%4", -1 },
        { u"::1", u"127.0.0.1", -1 },
        { nullptr, u"::1", -1 },
    };
    for (const Case& c : cases) {
        // Only a is replaced when null; the failure message measures b directly, so b must stay
        // non-null in this table.
        const std::u16string a = c.a ? c.a : u"(null)";
        EXPECT_EQ(IpAddrV6Cmp(c.a, c.b), c.result)
            << std::string(a.begin(), a.end()) << " vs "
            << std::string(c.b, c.b + std::char_traits<char16_t>::length(c.b));
    }
}

TEST(LocalMachine, Ipv6IsEnabled)
{
    EXPECT_EQ(IsIPv6Enabled(), 1);
}

TEST(LocalMachine, NetworkConnectedOnlyWithAnInterfaceBesidesLoopback)
{
    PRNFLASH_REQUIRE_ISOLATION();
    EXPECT_EQ(IsNetworkConnected(), 1); // lab0 and lab1 are up with addresses

    // A fresh network namespace has only the loopback.
    const int status = runInLoopbackOnlyNamespace([] { return IsNetworkConnected(); });
    if (status == kNoNamespace)
        GTEST_SKIP() << "cannot make a network namespace here";
    // The child returns what IsNetworkConnected gave it, so 0 here means that loopback alone does
    // not count as a connection.
    EXPECT_EQ(status, 0);
}

// Only full dotted IPv4 text with a positive timeout is accepted: a name, the short form 127.1,
// IPv6 and the broadcast address are all refused. One clock spans the seven calls, so even a
// single one-second wait would break the limit.
TEST(Ping, RefusedWithoutSending)
{
    struct Case
    {
        const char* address;
        int timeoutMs;
    };
    const Case cases[] = {
        { "255.255.255.255", 1000 }, { "localhost", 1000 }, { "127.0.0.1", 0 }, { "127.0.0.1", -5 },
        { nullptr, 1000 },           { "127.1", 1000 },     { "::1", 1000 },
    };
    const Stopwatch clock;
    for (const Case& c : cases)
        EXPECT_EQ(PingV4(c.address, c.timeoutMs), 0)
            << (c.address ? c.address : "null") << " " << c.timeoutMs;
    EXPECT_LT(clock.ms(), 500);
}

// Both ways to ping: the unprivileged ICMP socket where the network allows
// it, and the raw socket the library falls back to where it does not. Each
// runs in a child with a network namespace of its own, whose ping range
// starts closed ("1 0") and can be opened for the mapped group 0 only.
class PingSockets : public testing::TestWithParam<bool>
{
};

// The body runs in a forked child, so it reports through exit codes instead of assertions. They
// avoid 2, which is kNoNamespace; the static_assert keeps it so.
TEST_P(PingSockets, LoopbackAnswers)
{
    PRNFLASH_REQUIRE_ISOLATION();
    const bool icmpSocket = GetParam();
    enum Exit { Answered = 0, NoAnswer = 1, WrongSocketKind = 3, Leak = 4 };
    static_assert(kNoNamespace != Answered && kNoNamespace != NoAnswer && kNoNamespace != WrongSocketKind
                  && kNoNamespace != Leak);
    const int status = runInLoopbackOnlyNamespace([&] {
        // The temporary stream closes at the end of this statement, so the new range is in force
        // before the probe socket is opened.
        if (icmpSocket)
            std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 0\n";
        // Checks that the namespace really offers the intended kind of socket; otherwise both
        // variants could take the same path unnoticed.
        const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
        if ((probe >= 0) != icmpSocket)
            return static_cast<int>(WrongSocketKind);
        if (probe >= 0)
            close(probe);
        // Counted after the probe is closed, so that a difference can only come from PingV4.
        const int before = testsupport::countOpenFds();
        const int answered = PingV4("127.0.0.1", 2000);
        if (testsupport::countOpenFds() != before)
            return static_cast<int>(Leak);
        return static_cast<int>(answered == 1 ? Answered : NoAnswer);
    });
    if (status == kNoNamespace)
        GTEST_SKIP() << "cannot make a network namespace here";
    EXPECT_EQ(status, Answered);
}

// Bool() yields false and true, and the lambda names the two runs RawSocket and IcmpSocket.
INSTANTIATE_TEST_SUITE_P(Kinds, PingSockets, testing::Bool(), [](const testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "IcmpSocket" : "RawSocket");
});

TEST(Ping, LabAddressAnswersAndSilenceTimesOut)
{
    PRNFLASH_REQUIRE_ISOLATION();
    const int before = testsupport::countOpenFds();
    EXPECT_EQ(PingV4("10.77.0.2", 2000), 1);
    const Stopwatch clock;
    EXPECT_EQ(PingV4("10.77.0.9", 500), 0); // no such host on the lab link
    // At least 400 ms shows that the call waited for a reply instead of failing at once; the 100
    // ms below the timeout are slack.
    EXPECT_GE(clock.ms(), 400);
    EXPECT_LE(clock.ms(), 3000);
    EXPECT_EQ(testsupport::countOpenFds(), before);
}

TEST(HostName, ReverseLookup)
{
    PRNFLASH_REQUIRE_ISOLATION(); // unknown addresses go to the resolver
    char out[1025] = "untouched";
    EXPECT_EQ(GetHostnameByIPv4("127.0.0.1", out), 1);
    EXPECT_STREQ(out, "localhost");
    // The successful lookup has filled the buffer, so it is reset. The four failing calls that
    // follow must all leave it alone, which the last line checks once.
    std::strcpy(out, "untouched");
    EXPECT_EQ(GetHostnameByIPv4("10.77.0.9", out), 0);
    EXPECT_EQ(GetHostnameByIPv4("not an address", out), 0);
    EXPECT_EQ(GetHostnameByIPv4(nullptr, out), 0);
    EXPECT_EQ(GetHostnameByIPv4("127.0.0.1", nullptr), 0);
    EXPECT_STREQ(out, "untouched");
}

TEST(NetBiosCache, FlushStartsWithoutWaitingOrLeavingAChild)
{
    const Stopwatch clock;
    const int result = FlushNetBiosNameCache();
    EXPECT_LT(clock.ms(), 1000);
    // The expected result depends on the machine: 33 where resolvectl can be executed, 2 where it
    // cannot.
    EXPECT_EQ(result, access("/usr/bin/resolvectl", X_OK) == 0 ? 33 : 2);
    // ECHILD means that the process has no child at all, not even one that has ended but was never
    // collected.
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
