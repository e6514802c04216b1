// The virtual printer LAN as a test sees it: run under lab/lan/lab.sh
// (ctest does that), every printer answers a request sent to everyone over
// IPv4 and IPv6 exactly once, and each has its own identity.
#include "SimTestUtil.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

using namespace simtest;

namespace {

const std::string kSysName = "1.3.6.1.2.1.1.5.0";
const std::string kFirmware = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.1.0";
const std::string kVariant = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.3.0";
const std::string kDeviceId = "1.3.6.1.4.1.32473.886.300.369.8531.1.1.0";

// Splits at runs of white space, so tabs and repeated blanks make no empty words, and an empty
// text gives an empty list.
std::vector<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

class Lab : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so outside the lab no socket is opened
        // and no other PRNLAB variable is read.
        if (testsupport::envText("PRNLAB") != "1")
            GTEST_SKIP() << "runs under lab/lan/lab.sh";
    }
};

// Sends one get of sysName to everyone and returns sender -> sysName of every
// reply that arrived within the wait (a repeated sender fails the test).
std::map<std::string, std::string> askEveryone(int family)
{
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    const int on = 1;
    // Without this option the kernel refuses a send to the IPv4 broadcast address.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_storage local {};
    sockaddr_storage dest {};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto& l = reinterpret_cast<sockaddr_in&>(local);
        auto& d = reinterpret_cast<sockaddr_in&>(dest);
        l.sin_family = d.sin_family = AF_INET;
        // Binding to the manager's own address fixes the source of the request, and with it the
        // interface the broadcast leaves by. The local port stays 0, so the kernel picks a free
        // one and the replies come back to it.
        inet_pton(AF_INET, testsupport::envText("PRNLAB_MANAGER_IPV4").c_str(), &l.sin_addr);
        d.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        d.sin_port = htons(161);
        len = sizeof(sockaddr_in);
    } else {
        auto& l = reinterpret_cast<sockaddr_in6&>(local);
        auto& d = reinterpret_cast<sockaddr_in6&>(dest);
        l.sin6_family = d.sin6_family = AF_INET6;
        const unsigned scope = if_nametoindex(testsupport::envText("PRNLAB_IFACE").c_str());
        inet_pton(AF_INET6, testsupport::envText("PRNLAB_MANAGER_IPV6").c_str(), &l.sin6_addr);
        inet_pton(AF_INET6, "ff02::1", &d.sin6_addr);
        // Link-local addresses mean nothing without an interface, and inet_pton reads no %name
        // suffix, so the scope is filled in by hand for both the source and the all-nodes group
        // ff02::1.
        l.sin6_scope_id = d.sin6_scope_id = scope;
        d.sin6_port = htons(161);
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &scope, sizeof scope);
        len = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), len), 0);
    const Bytes req = request(prnsim::snmp::kGetRequest, "public", { kSysName });
    EXPECT_EQ(sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&dest), len),
              static_cast<ssize_t>(req.size()));
    std::map<std::string, std::string> replies;
    // One fixed deadline serves the whole loop: each receive gets only the time still left, so a
    // stream of replies cannot stretch the wait beyond 1.5 s.
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    for (;;) {
        const auto r = simtest::receiveFrom(
            fd,
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        if (!r)
            break;
        const auto m = prnsim::snmp::parseMessage(r->data);
        const std::string& text = r->sender;
        // The checks here are EXPECT, not ASSERT, because ASSERT can only return from a void
        // function and this one returns the map.
        EXPECT_TRUE(m && m->errorStatus == 0 && m->bindings.size() == 1) << text;
        EXPECT_FALSE(replies.count(text)) << text << " answered twice";
        // A reply without a binding is not stored, so its sender is also missing when the caller
        // compares addresses.
        if (m && !m->bindings.empty())
            replies[text] = bytes(m->bindings.front().value);
    }
    close(fd);
    return replies;
}

TEST_F(Lab, EveryPrinterAnswersBroadcastAndMulticastOnce)
{
    const auto v4 = words(testsupport::envText("PRNLAB_IPV4"));
    const auto v6 = words(testsupport::envText("PRNLAB_IPV6"));
    ASSERT_EQ(v4.size(), std::stoul(testsupport::envText("PRNLAB_PRINTERS")));
    ASSERT_EQ(v6.size(), v4.size());
    for (const auto& [family, expected] : { std::pair { AF_INET, v4 }, std::pair { AF_INET6, v6 } }) {
        const auto replies = askEveryone(family);
        std::vector<std::string> senders;
        std::set<std::string> names;
        for (const auto& [sender, name] : replies) {
            senders.push_back(sender);
            names.insert(name);
        }
        // Sets make the comparison independent of order: a silent printer and an unexpected sender
        // both show up as a difference.
        EXPECT_EQ(std::set<std::string>(senders.begin(), senders.end()),
                  std::set<std::string>(expected.begin(), expected.end()))
            << (family == AF_INET ? "IPv4" : "IPv6");
        // Two printers with the same sysName collapse into one entry of the set, so its size falls
        // below the number of addresses.
        EXPECT_EQ(names.size(), expected.size()) << "every printer has its own sysName";
    }
}

// The table and the printers agree; configured values win, the others are the
// lab's defaults, distinct per printer.
TEST_F(Lab, TableConfigAndDefaults)
{
    std::ifstream table(testsupport::envText("PRNLAB_TABLE"));
    ASSERT_TRUE(table) << testsupport::envText("PRNLAB_TABLE");
    std::set<std::string> firmware;
    std::set<std::string> deviceIds;
    size_t rows = 0;
    for (std::string line; std::getline(table, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto cols = words(line);
        // The columns are used by index below: 0 the number in the default sysName, 1 the host
        // name, 2 the IPv4 address, 5 the folder with received.log, 6 the process id. A line of
        // another width must stop the test before that.
        ASSERT_EQ(cols.size(), 7u) << line;
        // Counted before the link-local check, which builds on it: the first row makes rows 1 and
        // its address ends in :2. The number goes in as decimal text, so the tenth row ends in
        // :11.
        ++rows;
        const std::string& ip = cols[2];
        EXPECT_TRUE(std::filesystem::exists(cols[5] + "/received.log")) << cols[5];
        // Signal 0 delivers nothing; it only reports whether the process exists.
        EXPECT_EQ(kill(std::stoi(cols[6]), 0), 0) << "prnsim of " << cols[1];
        // The lab's hosts file names every printer.
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
        char host[NI_MAXHOST] {};
        // NI_NAMEREQD turns a missing name into an error; without it the call would succeed and
        // return the numeric address.
        EXPECT_EQ(getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                              NI_NAMEREQD),
                  0);
        EXPECT_EQ(std::string(host), cols[1]);
        const auto sysName = readText(ip, 161, kSysName);
        // Fatal, because the value is dereferenced further down.
        ASSERT_TRUE(sysName) << ip;
        firmware.insert(readText(ip, 161, kFirmware).value_or(""));
        // Only the first 30 characters count, so device IDs that differ later on are taken as
        // equal.
        deviceIds.insert(readText(ip, 161, kDeviceId).value_or("").substr(0, 30));
        if (cols[1] == "front-desk") {
            EXPECT_EQ(*sysName, "Front desk");
            EXPECT_EQ(readText(ip, 161, kFirmware), "02.00.00");
            const auto status = readStatus(ip, 161);
            ASSERT_TRUE(status);
            EXPECT_EQ((*status)[9], 10) << "state from the configuration";
        } else {
            EXPECT_EQ(*sysName, "Lab printer " + cols[0]);
        }
        // IPv6 link-local unicast reaches the same printer.
        EXPECT_EQ(
            readText("fe80::78:" + std::to_string(rows + 1) + "%" + testsupport::envText("PRNLAB_IFACE"), 161,
                     kSysName),
            sysName)
            << cols[3];
    }
    EXPECT_EQ(rows, std::stoul(testsupport::envText("PRNLAB_PRINTERS")));
    // The versions must be distinct per printer: two equal ones would leave the set smaller than
    // the row count.
    EXPECT_EQ(firmware.size(), rows);
    EXPECT_GT(deviceIds.size(), 1u) << "models differ";
}

} // namespace
