// The discovery exports against simulated printers in the test's own network
// namespace: prnsim printers on loopback addresses (127.0.0.x, answering the
// broadcasts of this host) and on the veth pair (10.77.0.2, fd77::2), and
// scripted agents for replies that prnsim does not make.
#include "SimTestUtil.h"
#include "SnmpTestKit.h"
#include "TestSupport.h"
#include "prnnet/prnnet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using prnnettest::Binding;
using prnnettest::Bytes;
using prnnettest::MockAgent;
using prnnettest::Outgoing;
using prnnettest::Stopwatch;

constexpr const char* kFamily = "1.3.6.1.4.1.32473.1.2"; // prnsim's default sysObjectID
constexpr const char* kOther = "1.3.6.1.4.1.32473.1.3";
constexpr const char* kLonger = "1.3.6.1.4.1.32473.1.2.5";
// The accepted list: two texts, the second the printers' own.
const char kList[] = "1.3.6.1.4.1.32473.9.9\0"
                     "1.3.6.1.4.1.32473.1.2\0";
constexpr const char* kFirmwareOid = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.1.0";
constexpr const char* kVariantOid = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.3.0";

// ---- what the callbacks saw --------------------------------------------------------

struct Seen
{
    std::string kind; // "v4", "v6", "found", "name"
    std::string address;
    std::string name;
    std::string text1;
    std::string text2;
    int scope = 0;
    std::thread::id thread;
    std::chrono::steady_clock::time_point at;
};

std::mutex g_lock;
std::vector<Seen> g_seen;
std::atomic<int> g_nested { -1 };

void record(Seen s)
{
    s.thread = std::this_thread::get_id();
    s.at = std::chrono::steady_clock::now();
    const std::lock_guard guard(g_lock);
    g_seen.push_back(std::move(s));
}

std::vector<Seen> takeSeen()
{
    const std::lock_guard guard(g_lock);
    std::vector<Seen> out;
    out.swap(g_seen);
    return out;
}

std::string v6Text(const unsigned char* a)
{
    char text[INET6_ADDRSTRLEN] {};
    inet_ntop(AF_INET6, a, text, sizeof text);
    return text;
}

void onV4(const char* address, const char* name)
{
    record({ "v4", address, name, {}, {}, 0, {}, {} });
}
void onV6(const unsigned char* address, int scope, const char* name)
{
    record({ "v6", v6Text(address), name, {}, {}, scope, {}, {} });
}
void onExV4(const char* address, const char* name, const char* t1, const char* t2)
{
    record({ "v4", address, name, t1, t2, 0, {}, {} });
}
void onExV6(const unsigned char* address, int scope, const char* name, const char* t1, const char* t2)
{
    record({ "v6", v6Text(address), name, t1, t2, scope, {}, {} });
}
void onFound(const AGENT_ADDRESS* a)
{
    record({ "found", a->agent, {}, a->local, {}, 0, {}, {} });
}
void onName(const char* address, const char* name)
{
    record({ "name", address, name, {}, {}, 0, {}, {} });
}
// Tries to start a discovery from inside one.
void onFoundNesting(const AGENT_ADDRESS* a)
{
    g_nested = FindSnmpAgentEx(nullptr, 1, "255.255.255.255", 100, kList, nullptr, nullptr);
    onFound(a);
}
void onExV4Nesting(const char* address, const char* name, const char* t1, const char* t2)
{
    g_nested = FindSnmpAgentPro(nullptr, 1, "255.255.255.255", "", 1, 0, 100, 1, kList, onV4, nullptr);
    onExV4(address, name, t1, t2);
}

std::vector<Seen> ofKind(const std::vector<Seen>& seen, const std::string& kind)
{
    std::vector<Seen> out;
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(out),
                 [&](const Seen& s) { return s.kind == kind; });
    return out;
}

std::map<std::string, Seen> byAddress(const std::vector<Seen>& seen)
{
    std::map<std::string, Seen> out;
    for (const Seen& s : seen)
        out[s.address] = s;
    return out;
}

// ---- the printers ------------------------------------------------------------------

struct Printer
{
    std::string name;
    std::string bind;
    std::vector<std::string> extra; // "key = value" lines
};

// prnsim serving the printers, every one answering broadcasts and multicasts.
std::unique_ptr<simtest::Prnsim> startPrinters(const testsupport::TempDir& dir,
                                               const std::vector<Printer>& printers)
{
    std::string config;
    for (const Printer& p : printers) {
        config += "[printer " + p.name + "]\nbind = " + p.bind + "\n";
        for (const std::string& line : p.extra)
            config += line + "\n";
    }
    testsupport::writeFile(dir / "printers.ini", config);
    return std::make_unique<simtest::Prnsim>(
        std::vector<std::string> { "--config", (dir / "printers.ini").string(), "--broadcast", "yes" });
}

std::string loopbackPrinter(int i)
{
    return "127.0.0." + std::to_string(10 + i);
}

int countThreads()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// The addresses discovery sends from, as the library counts them.
std::pair<int, int> localAddressCounts()
{
    ifaddrs* list = nullptr;
    int v4 = 0, v6 = 0;
    if (getifaddrs(&list) != 0)
        return { 0, 0 };
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr)
            continue;
        if (i->ifa_addr->sa_family == AF_INET
            && reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            ++v4;
        if (i->ifa_addr->sa_family == AF_INET6
            && !IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr))
            ++v6;
    }
    freeifaddrs(list);
    return { v4, v6 };
}

// A hosts file of the test's own, in a mount namespace of its own.
bool useHostsFile(const testsupport::TempDir& dir, const std::string& lines)
{
    testsupport::writeFile(dir / "hosts", "127.0.0.1 localhost\n::1 localhost\n" + lines);
    if (unshare(CLONE_NEWNS) != 0)
        return false;
    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    return mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
}

class Discovery : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!testsupport::isIsolated())
            GTEST_SKIP() << "needs the private network namespace (scripts/isolated.sh)";
        takeSeen();
        m_fds = testsupport::countOpenFds();
        m_threads = countThreads();
    }

    // Nothing of a call outlives it: no descriptor, no thread.
    void expectNothingLeft()
    {
        EXPECT_EQ(testsupport::countOpenFds(), m_fds);
        EXPECT_TRUE(testsupport::waitUntil([&] { return countThreads() == m_threads; }, 100ms))
            << countThreads() << " threads, " << m_threads << " before";
    }

    testsupport::TempDir m_dir;
    int m_fds = 0;
    int m_threads = 0;
};

// ---- the collecting members ----------------------------------------------------------

// IPv4 broadcast and IPv6 multicast in one call: accepted types only (not one
// arc longer), one entry per printer although each answers on every local
// address, texts as the printers hold them, IPv4 first, on the calling thread.
TEST_F(Discovery, ProEx1FindsAcceptedPrintersOverBothFamiliesInOneCall)
{
    // "front" answers on both local addresses: one entry all the same.
    std::unique_ptr<simtest::Prnsim> sim
        = startPrinters(m_dir,
                        {
                            { "front", "10.77.0.2, fd77::2", { "fw-version = 02.00.01", "variant = EU07" } },
                            { "side", loopbackPrinter(1), {} },
                            { "other", loopbackPrinter(2), { std::string("sysoid = ") + kOther } },
                            { "longer", loopbackPrinter(3), { std::string("sysoid = ") + kLonger } },
                        });
    m_fds = testsupport::countOpenFds();
    m_threads = countThreads();
    const Stopwatch clock;
    const auto caller = std::this_thread::get_id();
    ASSERT_EQ(FindSnmpAgentProEx1("public", 1, "255.255.255.255", "", 2, 0, 800, 1, kList, onExV4, onExV6),
              1);
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_GE(clock.ms(), 750);

    const auto seen = takeSeen();
    const auto v4 = ofKind(seen, "v4");
    const auto v6 = ofKind(seen, "v6");
    ASSERT_EQ(v4.size(), 2u);
    ASSERT_EQ(v6.size(), 1u);
    const auto found = byAddress(v4);
    ASSERT_TRUE(found.count("10.77.0.2") && found.count(loopbackPrinter(1)));
    EXPECT_EQ(found.at("10.77.0.2").name, "front");
    EXPECT_EQ(found.at("10.77.0.2").text1, "02.00.01");
    EXPECT_EQ(found.at("10.77.0.2").text2, "EU07");
    EXPECT_EQ(found.at(loopbackPrinter(1)).text1, "01.02.03");
    EXPECT_EQ(v6[0].address, "fd77::2");
    EXPECT_EQ(v6[0].name, "front");
    EXPECT_EQ(v6[0].text2, "EU07");
    EXPECT_EQ(seen.back().kind, "v6") << "IPv4 agents come first";
    for (const Seen& s : seen) {
        EXPECT_EQ(s.thread, caller);
        EXPECT_LE(s.at, returned);
    }
    expectNothingLeft();
}

// Each member asks for its own objects and names its agents its own way.
TEST_F(Discovery, ProMembersNameTheirAgentsAndReadTheirTexts)
{
    std::unique_ptr<simtest::Prnsim> sim = startPrinters(
        m_dir,
        { { "alpha", loopbackPrinter(1), { "sysname = Alpha desk", "mfg = Acme", "model = Laser 5" } } });
    ASSERT_TRUE(useHostsFile(m_dir, loopbackPrinter(1) + " alpha-host\n")) << "no private mount namespace";

    ASSERT_EQ(FindSnmpAgentPro(nullptr, 1, "255.255.255.255", "", 1, 0, 400, 1, kList, onV4, nullptr), 1);
    auto seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "Alpha desk");

    ASSERT_EQ(FindSnmpAgentProEx2("", 1, "255.255.255.255", "", 1, 0, 400, 1, kList, onExV4, nullptr), 1);
    seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "Alpha desk");
    EXPECT_EQ(seen[0].text1, "Acme");
    EXPECT_EQ(seen[0].text2, "Laser 5");

    // The NBN members name IPv4 agents by a host-name lookup.
    ASSERT_EQ(FindSnmpAgentProNBN(nullptr, 1, "255.255.255.255", "", 1, 0, 400, 1, kList, onV4, nullptr), 1);
    seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "alpha-host");

    ASSERT_EQ(FindSnmpAgentProEx2NBN(nullptr, 1, "255.255.255.255", "", 1, 0, 400, 1, kList, onExV4, nullptr),
              1);
    seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "alpha-host");
    EXPECT_EQ(seen[0].text2, "Laser 5");
    expectNothingLeft();
}

// Adding a printer by address: broadcast flag 0, one IPv4 destination and
// one IPv6 host; without an IPv6 host there is no IPv6 search.
TEST_F(Discovery, AddByAddressAsksOnlyTheGivenHosts)
{
    std::unique_ptr<simtest::Prnsim> sim
        = startPrinters(m_dir, { { "front", "10.77.0.2, fd77::2", {} }, { "side", loopbackPrinter(1), {} } });
    ASSERT_EQ(FindSnmpAgentProEx1(nullptr, 0, loopbackPrinter(1).c_str(), "fd77::2", 1, 0, 400, 1, kList,
                                  onExV4, onExV6),
              1);
    auto seen = takeSeen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].address, loopbackPrinter(1));
    EXPECT_EQ(seen[1].address, "fd77::2");

    ASSERT_EQ(FindSnmpAgentProEx1(nullptr, 0, "10.77.0.2", "", 1, 0, 400, 1, kList, onExV4, onExV6), 1);
    seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "v4");
    EXPECT_EQ(seen[0].address, "10.77.0.2");
}

// An agent that answers only in the first of two passes: kept over IPv4,
// forgotten over IPv6 (the IPv6 table starts again every pass).
TEST_F(Discovery, SecondPassForgetsIPv6AgentsButKeepsIPv4Ones)
{
    const prnnettest::Port161Lock lock;
    const Stopwatch clock;
    const auto firstPassOnly = [&clock](const Bytes&) -> std::vector<Outgoing> {
        if (clock.ms() > 400)
            return {};
        return { { prnnettest::makeMessage("public", 0,
                                           { { "1.3.6.1.2.1.1.2.0", 0x06, prnnettest::oidBytes(kFamily) },
                                             { "1.3.6.1.2.1.1.5.0", 0x04, prnnettest::textBytes("early") },
                                             { kFirmwareOid, 0x04, prnnettest::textBytes("1") },
                                             { kVariantOid, 0x04, prnnettest::textBytes("JP01") } }),
                   false } };
    };
    MockAgent v4(loopbackPrinter(5), firstPassOnly);
    MockAgent v6("fd77::2", firstPassOnly);
    ASSERT_TRUE(v4.ok() && v6.ok());
    ASSERT_EQ(FindSnmpAgentProEx1(nullptr, 0, loopbackPrinter(5).c_str(), "fd77::2", 1, 0, 600, 2, kList,
                                  onExV4, onExV6),
              1);
    EXPECT_GE(v6.received().size(), 2u) << "asked in both passes";
    const auto seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "v4");
    EXPECT_EQ(seen[0].name, "early");
}

// 65 printers answer at once: the table holds the first 64 that answered.
TEST_F(Discovery, TableHoldsSixtyFourAgentsAndDropsTheSixtyFifth)
{
    std::vector<Printer> printers;
    for (int i = 0; i < 65; ++i)
        printers.push_back({ "p" + std::to_string(i), loopbackPrinter(i), {} });
    std::unique_ptr<simtest::Prnsim> sim = startPrinters(m_dir, printers);
    ASSERT_EQ(FindSnmpAgentProEx1(nullptr, 1, "255.255.255.255", "", 3, 0, 1500, 1, kList, onExV4, nullptr),
              1);
    const auto seen = takeSeen();
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_EQ(byAddress(seen).size(), 64u);
}

// Replies a member must pass over, while a good printer that answers after
// them is still found on the same sockets: malformed, oversized, noSuchName.
TEST_F(Discovery, BadRepliesArePassedOverAndTheSocketListensOn)
{
    std::unique_ptr<simtest::Prnsim> sim
        = startPrinters(m_dir,
                        {
                            { "malformed", loopbackPrinter(1), { "fault = malformed" } },
                            { "oversize", loopbackPrinter(2), { "fault = oversize=600" } },
                            { "nosuchname", loopbackPrinter(3), { "fault = nosuchname" } },
                            { "good", loopbackPrinter(4), { "fault = delay=200" } },
                        });
    ASSERT_EQ(FindSnmpAgentProEx1(nullptr, 1, "255.255.255.255", "", 1, 0, 700, 1, kList, onExV4, nullptr),
              1);
    auto seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "good");
}

// A reply one object short is refused by the member that needs it and taken
// by one that asks for less.
TEST_F(Discovery, ReplyMissingAnObjectCountsOnlyForMembersThatNeedLess)
{
    const prnnettest::Port161Lock lock;
    MockAgent shortOne(loopbackPrinter(5),
                       MockAgent::reply(prnnettest::makeMessage(
                           "public", 0,
                           { { "1.3.6.1.2.1.1.2.0", 0x06, prnnettest::oidBytes(kFamily) },
                             { "1.3.6.1.2.1.1.5.0", 0x04, prnnettest::textBytes("short") },
                             { kFirmwareOid, 0x04, prnnettest::textBytes("1") } })));
    ASSERT_TRUE(shortOne.ok());
    ASSERT_EQ(
        FindSnmpAgentProEx1(nullptr, 0, loopbackPrinter(5).c_str(), "", 1, 0, 300, 1, kList, onExV4, nullptr),
        1);
    EXPECT_TRUE(takeSeen().empty());
    ASSERT_EQ(
        FindSnmpAgentPro(nullptr, 0, loopbackPrinter(5).c_str(), "", 1, 0, 300, 1, kList, onV4, nullptr), 1);
    const auto seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "short");
}

// A pass lasts its sending time (addresses x send count x pause) and its wait.
TEST_F(Discovery, PassesLastTheirSendingTimeAndWait)
{
    const auto [v4, v6] = localAddressCounts();
    const Stopwatch clock;
    ASSERT_EQ(FindSnmpAgentProEx1(nullptr, 1, "255.255.255.255", "", 2, 50, 600, 2, kList, onExV4, onExV6),
              1);
    const long long expected = 2 * ((v4 + v6) * 2 * 50 + 600);
    EXPECT_GE(clock.ms(), expected - 20);
    EXPECT_LE(clock.ms(), expected * 105 / 100 + 500);

    struct Case
    {
        const char* what;
        const char* list;
        int passes;
        bool callbacks;
        int result;
    };
    const Case cases[] = {
        { "empty list", "\0", 1, true, 0 },
        { "zero passes", kList, 0, true, 1 },
        { "no callbacks", kList, 1, false, 1 },
    };
    for (const Case& c : cases) {
        const Stopwatch quick;
        EXPECT_EQ(FindSnmpAgentProEx1(nullptr, 1, "255.255.255.255", "", 1, 0, 2000, c.passes, c.list,
                                      c.callbacks ? onExV4 : nullptr, c.callbacks ? onExV6 : nullptr),
                  c.result)
            << c.what;
        EXPECT_LT(quick.ms(), 500) << c.what;
    }
    EXPECT_TRUE(takeSeen().empty());
    expectNothingLeft();
}

TEST_F(Discovery, DiscoveryFromInsideACallbackIsRefused)
{
    std::unique_ptr<simtest::Prnsim> sim = startPrinters(m_dir, { { "a", loopbackPrinter(1), {} } });
    g_nested = -1;
    ASSERT_EQ(
        FindSnmpAgentProEx1(nullptr, 1, "255.255.255.255", "", 1, 0, 300, 1, kList, onExV4Nesting, nullptr),
        1);
    EXPECT_EQ(g_nested, 0);
    g_nested = -1;
    ASSERT_EQ(FindSnmpAgentEx(nullptr, 0, loopbackPrinter(1).c_str(), 300, kList, onFoundNesting, nullptr),
              1);
    EXPECT_EQ(g_nested, 0);
    EXPECT_FALSE(ofKind(takeSeen(), "found").empty());
}

// ---- the classic members -------------------------------------------------------------

// Reports come at once from the library's threads, one per reply and local
// address, names after them; none after the call returned.
TEST_F(Discovery, ClassicReportsFromItsThreadsWhileTheCallRuns)
{
    std::unique_ptr<simtest::Prnsim> sim
        = startPrinters(m_dir,
                        { { "front", "10.77.0.2", {} },
                          { "side", loopbackPrinter(1), {} },
                          { "other", loopbackPrinter(2), { std::string("sysoid = ") + kOther } } });
    m_fds = testsupport::countOpenFds();
    m_threads = countThreads();
    const auto caller = std::this_thread::get_id();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(FindSnmpAgentEx("public", 1, "255.255.255.255", 1200, kList, onFound, onName), 1);
    const auto returned = std::chrono::steady_clock::now();
    // Listening ends 500 ms before the wait; name threads get the rest.
    EXPECT_GE(returned - started, 650ms);
    EXPECT_LE(returned - started, 1500ms);

    const auto seen = takeSeen();
    const auto found = ofKind(seen, "found");
    const auto names = ofKind(seen, "name");
    const int locals = localAddressCounts().first;
    EXPECT_EQ(found.size(), static_cast<std::size_t>(2 * locals)) << "each printer once per local address";
    EXPECT_EQ(names.size(), found.size());
    for (const Seen& s : seen) {
        EXPECT_NE(s.thread, caller);
        EXPECT_LE(s.at, returned);
        EXPECT_TRUE(s.address == "10.77.0.2" || s.address == loopbackPrinter(1)) << s.address;
    }
    for (const Seen& n : names)
        EXPECT_EQ(n.name, n.address == "10.77.0.2" ? "front" : "side");
    expectNothingLeft();

    // A single accepted text; one that does not encode is refused at once.
    EXPECT_EQ(FindSnmpAgent(nullptr, 0, loopbackPrinter(1).c_str(), 300, kFamily, onFound, onName), 1);
    const auto single = takeSeen();
    EXPECT_EQ(ofKind(single, "found").size(), static_cast<std::size_t>(locals))
        << "flag 0: the first match ends each receiver";
    EXPECT_EQ(FindSnmpAgent(nullptr, 1, "255.255.255.255", 300, "1.3.6.x", onFound, onName), 0);
    EXPECT_EQ(FindSnmpAgentEx(nullptr, 1, "255.255.255.255", 300, "\0", onFound, onName), 0);
}

// A name reply that never comes, and a printer that answers only the first
// request: the agent is reported, without a name.
TEST_F(Discovery, ClassicReportsAnAgentWhoseNameNeverComes)
{
    const prnnettest::Port161Lock lock;
    std::atomic<int> asked { 0 };
    MockAgent once(loopbackPrinter(7), [&asked](const Bytes&) -> std::vector<Outgoing> {
        if (asked++ > 0)
            return {};
        return { { prnnettest::makeMessage("public", 0,
                                           { { "1.3.6.1.2.1.1.2.0", 0x06, prnnettest::oidBytes(kFamily) } }),
                   false } };
    });
    ASSERT_TRUE(once.ok());
    m_fds = testsupport::countOpenFds();
    m_threads = countThreads();
    ASSERT_EQ(FindSnmpAgentEx(nullptr, 0, loopbackPrinter(7).c_str(), 400, kList, onFound, onName), 1);
    const auto seen = takeSeen();
    EXPECT_GE(ofKind(seen, "found").size(), 1u);
    EXPECT_TRUE(ofKind(seen, "name").empty());
    expectNothingLeft();
}

// FindSnmpAgentNBN names agents by lookup, keeps listening after a match
// with flag 0, and starts no lookup without a name callback.
TEST_F(Discovery, ClassicNbnLooksNamesUp)
{
    std::unique_ptr<simtest::Prnsim> sim
        = startPrinters(m_dir, { { "side", loopbackPrinter(1), { "fault = twice" } } });
    ASSERT_TRUE(useHostsFile(m_dir, loopbackPrinter(1) + " side-host\n")) << "no private mount namespace";
    ASSERT_EQ(FindSnmpAgentNBN(nullptr, 0, loopbackPrinter(1).c_str(), 500, kList, onFound, onName), 1);
    auto seen = takeSeen();
    const auto found = ofKind(seen, "found");
    const int locals = localAddressCounts().first;
    EXPECT_EQ(found.size(), static_cast<std::size_t>(2 * locals)) << "both replies of each request";
    const auto names = ofKind(seen, "name");
    ASSERT_EQ(names.size(), found.size());
    EXPECT_EQ(names[0].name, "side-host");

    const int threads = countThreads();
    ASSERT_EQ(FindSnmpAgentNBN(nullptr, 0, loopbackPrinter(1).c_str(), 300, kList, onFound, nullptr), 1);
    EXPECT_TRUE(ofKind(takeSeen(), "name").empty());
    EXPECT_EQ(countThreads(), threads);
}

// FindZirca accepts the build's value and sends the requests the last
// classic call built.
TEST_F(Discovery, ZircaSendsTheLastBuiltRequests)
{
    std::unique_ptr<simtest::Prnsim> sim
        = startPrinters(m_dir,
                        { { "zirca", loopbackPrinter(1), { std::string("sysoid = ") + PRNNET_ZIRCA_SYSOID } },
                          { "plain", loopbackPrinter(2), {} } });
    unsigned char encoded[64];
    EXPECT_EQ(EncodeOID(PRNNET_ZIRCA_SYSOID, encoded), 15);
    ASSERT_EQ(FindSnmpAgentEx("public", 1, "255.255.255.255", 200, kList, nullptr, nullptr), 1);
    ASSERT_EQ(FindZirca(1, "255.255.255.255", 600, onFound, onName), 1);
    const auto seen = takeSeen();
    const auto found = ofKind(seen, "found");
    ASSERT_FALSE(found.empty());
    for (const Seen& s : found)
        EXPECT_EQ(s.address, loopbackPrinter(1));
    const auto names = ofKind(seen, "name");
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0].name, "zirca");

    // A community the requests cannot carry sends nothing.
    const std::string huge(500, 'c');
    ASSERT_EQ(FindSnmpAgentEx(huge.c_str(), 1, "255.255.255.255", 200, kList, onFound, onName), 1);
    EXPECT_TRUE(takeSeen().empty());
}

// ---- the IPv6-only members -------------------------------------------------------------

TEST_F(Discovery, TwoPhaseIPv6FindsAndNamesAcceptedAgents)
{
    std::unique_ptr<simtest::Prnsim> sim
        = startPrinters(m_dir,
                        { { "front", "fd77::2", { "sysname = Front v6" } },
                          { "other", "fd77::1", { std::string("sysoid = ") + kOther } } });
    const Stopwatch clock;
    const auto caller = std::this_thread::get_id();
    ASSERT_EQ(FindSnmpAgentExV6(nullptr, 1, "", 1000, kList, 0, onV6), 1);
    EXPECT_GE(clock.ms(), 950) << "multicast: both phases last wait/2";
    auto seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].address, "fd77::2");
    EXPECT_EQ(seen[0].name, "Front v6");
    EXPECT_EQ(seen[0].thread, caller);

    // Unicast: every receiver ends with its answer, and the phase with them.
    const Stopwatch unicast;
    ASSERT_EQ(FindSnmpAgentV6("public", 0, "fd77::2", 4000, kFamily, 0, onV6), 1);
    EXPECT_LT(unicast.ms(), 3000);
    seen = takeSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "Front v6");

    EXPECT_EQ(FindSnmpAgentV6(nullptr, 1, "", 200, "not an oid", 0, onV6), 0);
    EXPECT_EQ(FindSnmpAgentExV6(nullptr, 0, "", 200, kList, 0, onV6), 0) << "no host to ask";
    expectNothingLeft();
}

} // namespace
