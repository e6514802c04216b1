// prnfind on a site beyond the exports' 64 agents: the virtual printer LAN
// with 250 printers. Every printer is listed once over IPv4 and once over
// IPv6, each with a status word.
#include "TestSupport.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <net/if.h>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;

// The text value of "key" in one JSON line of prnfind (no escapes in the lab's texts).
std::string field(const std::string& row, const std::string& key)
{
    const std::string start = "\"" + key + "\":";
    const auto at = row.find(start);
    if (at == std::string::npos)
        return {};
    const auto from = at + start.size();
    if (row[from] != '"')
        return row.substr(from, row.find_first_of(",}", from) - from);
    return row.substr(from + 1, row.find('"', from + 1) - from - 1);
}

TEST(PrnfindSite, ListsEveryPrinterOfTheLanOncePerFamily)
{
    if (testsupport::envText("PRNLAB") != "1")
        GTEST_SKIP() << "runs under lab/lan/lab.sh";
    const std::set<std::string> labV4 = testsupport::wordSet(testsupport::envText("PRNLAB_IPV4"));
    const std::string scope
        = "%" + std::to_string(if_nametoindex(testsupport::envText("PRNLAB_IFACE").c_str()));
    ASSERT_EQ(labV4.size(), 250u);
    std::set<std::string> labV6;
    for (const std::string& a : testsupport::wordSet(testsupport::envText("PRNLAB_IPV6")))
        labV6.insert(a + scope);

    const testsupport::TempDir dir;
    testsupport::writeFile(dir / "prnflash.cfg",
                           "[General]\nEncoding=0\nSysOIDCnt=1\nSysOID0=1.3.6.1.4.1.32473.1.2\n");
    const auto run = testsupport::runProgram(
        { testsupport::binDir() + "/prnfind", "--json", "--config", (dir / "prnflash.cfg").string() }, 180s);
    ASSERT_EQ(run.status, 0) << run.err;

    std::map<std::string, int> v4, v6;
    std::istringstream lines(run.out);
    for (std::string row; std::getline(lines, row);) {
        EXPECT_FALSE(field(row, "status").empty()) << row;
        (field(row, "family") == "4" ? v4 : v6)[field(row, "address")]++;
    }
    std::set<std::string> seenV4, seenV6;
    for (const auto& [address, rows] : v4) {
        EXPECT_EQ(rows, 1) << address;
        seenV4.insert(address);
    }
    for (const auto& [address, rows] : v6) {
        EXPECT_EQ(rows, 1) << address;
        seenV6.insert(address);
    }
    EXPECT_EQ(seenV4, labV4);
    EXPECT_EQ(seenV6, labV6);
}

} // namespace
