// prncups, the tool the demonstration and the benchmark start their private
// scheduler with: queues made, CUPS_SERVER handed on, the exit status passed
// through, the scheduler gone afterwards.
#include <TestSupport.h>
#include <filesystem>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string prncups()
{
    return testsupport::binDir() + "/prncups";
}

TEST(Prncups, RunsTheProgramAgainstItsQueuesAndPassesItsStatusOn)
{
    testsupport::TempDir tmp;
    const auto r = testsupport::runProgram(
        { prncups(), "--queue", "desk", "usb://Quillar/K480nf?serial=Q1", "Quillar K480nf Color MFP",
          "--queue", "raw", "usb://Other/Printer", "", "--", "/bin/sh", "-c",
          "lpstat -v; lpoptions -p desk | grep -o \"printer-make-and-model='[^']*'\"; "
          "echo \"$CUPS_SERVER\" > "
              + (tmp / "server").string() + "; exit 7" },
        std::chrono::seconds(60), { "TMPDIR=" + tmp.path().string() });
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.out.find("device for desk: usb://Quillar/K480nf?serial=Q1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("device for raw: usb://Other/Printer"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("printer-make-and-model='Quillar K480nf Color MFP'"), std::string::npos) << r.out;
    // The scheduler's socket was in a folder of its own, which is gone with it.
    std::string server = testsupport::readFile(tmp / "server");
    ASSERT_FALSE(server.empty());
    server.pop_back();
    EXPECT_EQ(fs::path(server).parent_path().parent_path(), tmp.path());
    EXPECT_FALSE(fs::exists(fs::path(server).parent_path()));
}

TEST(Prncups, AQueueThatCannotBeMadeRunsNothing)
{
    testsupport::TempDir tmp;
    const auto r = testsupport::runProgram({ prncups(), "--queue", "bad", "nosuchscheme://x", "", "--",
                                             "/bin/sh", "-c", "touch " + (tmp / "ran").string() },
                                           std::chrono::seconds(60));
    EXPECT_EQ(r.status, 125);
    EXPECT_NE(r.err.find("prncups: lpadmin -p bad failed"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(tmp / "ran"));
    const auto usage
        = testsupport::runProgram({ prncups(), "--queue", "only-a-name" }, std::chrono::seconds(10));
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("usage: prncups"), std::string::npos);
}

} // namespace
