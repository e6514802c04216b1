// prnfind lists what discovery finds, with the status word the wizard shows.
#include "SimTestUtil.h"
#include "TestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>

namespace {

using namespace std::chrono_literals;

// Accepts a single sysObjectID, the one ending in .2. The simulated printer given the one ending
// in .3 is therefore left out unless the command line says otherwise.
const char kConfig[] = "[General]\nEncoding=0\nSysOIDCnt=1\nSysOID0=1.3.6.1.4.1.32473.1.2\n"
                       "[Optional]\nWaitingTime=500\n[Granted]\nS00*=1\n";

std::string prnfind()
{
    return testsupport::binDir() + "/prnfind";
}

TEST(Prnfind, ListsPrintersWithTheirStatusAsJsonLines)
{
    PRNFLASH_REQUIRE_ISOLATION();
    const testsupport::TempDir dir;
    testsupport::writeFile(dir / "prnflash.cfg", kConfig);
    // Three printers give three rows: front answers on an IPv4 and an IPv6 address and counts
    // twice, busy counts once, and alien is filtered out by its sysObjectID. Busy names no
    // variant, yet its row below expects JP01.
    testsupport::writeFile(dir / "printers.ini",
                           "[printer front]\nbind = 10.77.0.2, fd77::2\nvariant = EU07\n"
                           "[printer busy]\nbind = 127.0.0.11\nstate = 5\n"
                           "[printer alien]\nbind = 127.0.0.12\nsysoid = 1.3.6.1.4.1.32473.1.3\n");
    // Must live to the end of the test, because all three prnfind runs below query it.
    const simtest::Prnsim sim({ "--config", (dir / "printers.ini").string(), "--broadcast", "yes" });

    const auto run
        = testsupport::runProgram({ prnfind(), "--json", "--config", (dir / "prnflash.cfg").string() }, 20s);
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream lines(run.out);
    std::vector<std::string> rows;
    for (std::string line; std::getline(lines, line);)
        rows.push_back(line);
    ASSERT_EQ(rows.size(), 3u) << run.out;
    // IPv4 printers come in the order they answered, the IPv6 one last.
    std::sort(rows.begin(), rows.begin() + 2);
    EXPECT_EQ(rows[0],
              R"({"address":"10.77.0.2","family":4,"name":"front","firmware":"01.02.03",)"
              R"("variant":"EU07","status":"Not complete"})");
    EXPECT_EQ(rows[1],
              R"({"address":"127.0.0.11","family":4,"name":"busy","firmware":"01.02.03",)"
              R"("variant":"JP01","status":"Not Ready"})");
    EXPECT_NE(rows[2].find(R"("address":"fd77::2","family":6)"), std::string::npos) << rows[2];

    // The settings (here the sysObjectID list) from a package folder.
    const auto package = testsupport::runProgram({ prnfind(), "--package", dir.path().string() }, 20s);
    ASSERT_EQ(package.status, 0) << package.err;
    EXPECT_NE(package.out.find("10.77.0.2"), std::string::npos) << package.out << package.err;
    // Alien stays hidden here too, which shows that the list in the folder's prnflash.cfg was
    // applied and not merely that the printers were found.
    EXPECT_EQ(package.out.find("127.0.0.12"), std::string::npos);

    // The table form, and a sysObjectID given on the command line instead.
    const auto table = testsupport::runProgram({ prnfind(), "--config", (dir / "prnflash.cfg").string(),
                                                 "--sysoid", "1.3.6.1.4.1.32473.1.3", "--wait", "300" },
                                               20s);
    ASSERT_EQ(table.status, 0) << table.err;
    // rfind with position 0 matches only at the start, so the heading must be the very first
    // output.
    EXPECT_EQ(table.out.rfind("ADDRESS", 0), 0u) << table.out;
    EXPECT_NE(table.out.find("127.0.0.12"), std::string::npos);
    // The config still lists the sysObjectID of front, so its absence shows that --sysoid replaces
    // the configured list and does not add to it.
    EXPECT_EQ(table.out.find("10.77.0.2"), std::string::npos);
}

TEST(Prnfind, BadUsageExitsWithOne)
{
    PRNFLASH_REQUIRE_ISOLATION();
    // Covers an unknown option, a missing value, a value that is not a number, the numbers 0 and
    // 1000 for --passes and --count, empty texts, and --package combined with --config.
    const std::vector<std::vector<std::string>> cases = {
        { "--bogus" },         { "--wait" },
        { "--wait", "ten" },   { "--passes", "0" },
        { "--count", "1000" }, { "--sysoid", "" },
        { "--package", "" },   { "--package", "/a", "--config", "/a/prnflash.cfg" },
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv { prnfind() };
        argv.insert(argv.end(), args.begin(), args.end());
        const auto run = testsupport::runProgram(argv, 10s);
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_NE(run.err.find("usage: prnfind"), std::string::npos);
    }
    // Asking for help is no error: the text goes to standard output with status 0, whereas the bad
    // calls above print their usage on standard error.
    const auto help = testsupport::runProgram({ prnfind(), "--help" }, 10s);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--community"), std::string::npos);
    const auto version = testsupport::runProgram({ prnfind(), "--version" }, 10s);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("prnfind ", 0), 0u);
}

} // namespace
