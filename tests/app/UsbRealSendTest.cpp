// "/u" end to end with the real pieces: prnflash and the real libprndev and
// libprnusb in a package folder, a private CUPS scheduler whose queue names the
// printer, and prnusbsim serving the printer to libusb through umockdev.
#include "PackageFixture.h"

#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <prncups/PrivateCups.h>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using e2e::PackageDir;
using e2e::shellCode;
using e2e::Watcher;
using Clock = std::chrono::steady_clock;

const std::string kQueue = "Quillar-K480nf";
// This serial goes both into the queue's URI and to the simulator as --serial, which is what makes
// the queue lead to the simulated printer. Changing it in only one of the two places turns every
// run into a connect failure.
const std::string kSerial = "QC0000042";
const std::string kUri = "usb://Quillar/K480nf%20Color%20MFP?serial=" + kSerial;
const std::string kDriver = "Quillar K480nf Color MFP";

// Produces only the configuration text. For fwCount 2 it names fw0.bin and fw1.bin in [Fw0] and
// [Fw1]; the images themselves must be added by the test under exactly these names.
std::string usbConfig(int fwCount)
{
    std::string cfg = "[General]\nEncoding=0\nVID=1209\nPID=0001\nFwCount=" + std::to_string(fwCount)
        + "\n[Granted]\nS00*=1\n";
    for (int i = 0; i < fwCount; ++i)
        cfg += "[Fw" + std::to_string(i) + "]\nFileName=fw" + std::to_string(i) + ".bin\n";
    return cfg;
}

bool umockdevAvailable()
{
    return fs::exists("/usr/bin/umockdev-wrapper");
}

class UsbRealSend : public ::testing::Test
{
protected:
    UsbRealSend()
        : pkg(PackageDir::Usb::Real)
    {
    }
    void SetUp() override
    {
        // The skip returns from SetUp, and GoogleTest then leaves out the test body, so
        // runUnderSim never dereferences the still empty `cups`.
        if (!umockdevAvailable())
            GTEST_SKIP() << "umockdev-wrapper is not installed";
        cups = std::make_unique<prncups::PrivateCups>();
        cups->addQueue(kQueue, kUri, kDriver);
    }

    // A firmware image of prnfwgen (with the header the printer splits files by).
    std::string addImage(const std::string& name, size_t size, unsigned seed)
    {
        const fs::path path = pkg.dir() / name;
        const auto r = testsupport::runProgram({ testsupport::binDir() + "/prnfwgen", path.string(),
                                                 std::to_string(size), std::to_string(seed) },
                                               std::chrono::seconds(30));
        // An EXPECT because the ASSERT macros need a function returning void; after a failed
        // generator run the test goes on with whatever the read yields.
        EXPECT_EQ(r.status, 0) << r.err;
        // The bytes are read back from disk so that a test can compare them with what the
        // simulator stored.
        return testsupport::readFile(path);
    }

    // prnflash with `args` under prnusbsim (one printer with `simOptions`).
    testsupport::RunResult runUnderSim(const std::vector<std::string>& simOptions,
                                       const std::vector<std::string>& args, int limitMs = 120000)
    {
        std::vector<std::string> argv { "/usr/bin/umockdev-wrapper",
                                        testsupport::binDir() + "/prnusbsim",
                                        "--out",
                                        simOut.path().string(),
                                        "--name",
                                        "usbprinter",
                                        "--serial",
                                        kSerial };
        // The case's options come after the defaults, so a repeated one takes effect over the
        // earlier one: "--serial OTHER0001" replaces kSerial and the queue no longer finds its
        // printer.
        argv.insert(argv.end(), simOptions.begin(), simOptions.end());
        // Everything before "--" belongs to the simulator; everything after it is the command run
        // under it.
        argv.push_back("--");
        argv.push_back((pkg.dir() / "prnflash").string());
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env = pkg.baseEnv();
        for (const auto& e : cups->env())
            env.push_back(e);
        // umockdev's preload comes before a sanitizer runtime in a sanitized build.
        const char* asan = std::getenv("ASAN_OPTIONS");
        // AddressSanitizer refuses to start when its runtime is not the first library loaded,
        // hence the switch. Options already set are kept in front: "detect_leaks=0" becomes
        // "detect_leaks=0:verify_asan_link_order=0", while an unset or empty variable gives the
        // switch alone, without a leading colon.
        env.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "")
                      + "verify_asan_link_order=0");
        return testsupport::runProgram(argv, std::chrono::milliseconds(limitMs), env);
    }

    // The folder name repeats the --name value given in runUnderSim, so the two must change
    // together.
    std::string received() const { return testsupport::readFile(simOut / "usbprinter/received.log"); }
    std::vector<std::string> fileLines() const
    {
        std::vector<std::string> out;
        std::istringstream in(received());
        // rfind with position 0 can match only at the start of the line, so an entry such as
        // "dlerror file 0" is not counted as a received file.
        for (std::string line; std::getline(in, line);)
            if (line.rfind("file ", 0) == 0)
                out.push_back(line);
        return out;
    }

    PackageDir pkg;
    std::unique_ptr<prncups::PrivateCups> cups;
    testsupport::TempDir simOut;
};

TEST_F(UsbRealSend, TwoFilesArriveWholeWithTheirTrailersAndProgress)
{
    pkg.writeConfig(usbConfig(2));
    // The sizes cover both endings of a file: 6000 leaves a short last block of 1904 bytes after
    // 4096, while 8192 is exactly two blocks and is followed by an empty one.
    const std::string f0 = addImage("fw0.bin", 6000, 1);
    const std::string f1 = addImage("fw1.bin", 8192, 2);
    Watcher watcher(pkg);
    const auto r = runUnderSim({}, { "/u", kQueue, e2e::kWindowClass, e2e::kWindowTitle });
    ASSERT_EQ(r.status, 0) << r.err << received();
    EXPECT_EQ(watcher.wait(), 0);
    // Each file counts for half: 4096 of 6000 bytes is 68 %, shown as 34, and the first file ends
    // at 50. The second adds 25 per block, and its empty last block repeats 100.
    const std::vector<std::string> expected { "start",        "progress 34%",  "progress 50%",
                                              "progress 75%", "progress 100%", "progress 100%",
                                              "done" };
    EXPECT_EQ(watcher.progress(), expected);
    const auto files = fileLines();
    // The size must be certain before files[0] and files[1] are read, so this one stops the test.
    ASSERT_EQ(files.size(), 2u) << received();
    EXPECT_NE(files[0].find("bytes=6000 "), std::string::npos) << files[0];
    // The trailer tells whether more follows: AA5555AA stands after a file with a successor, zeros
    // after the last one.
    EXPECT_NE(files[0].find("trailer=AA5555AA"), std::string::npos) << files[0];
    EXPECT_NE(files[1].find("bytes=8192 "), std::string::npos) << files[1];
    EXPECT_NE(files[1].find("trailer=00000000"), std::string::npos) << files[1];
    EXPECT_EQ(testsupport::readFile(simOut / "usbprinter/files/0.bin"), f0);
    EXPECT_EQ(testsupport::readFile(simOut / "usbprinter/files/1.bin"), f1);
    EXPECT_EQ(received().find("error"), std::string::npos) << received();
    EXPECT_NE(r.err.find("prnflash: " + kQueue + ": Update data has been sent. (2 files)"), std::string::npos)
        << r.err;
}

struct FailureCase
{
    const char* name;
    std::vector<std::string> simOptions;
    std::string queue;
    int result;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FailureCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os)
{
    *os << c.name;
}

// Deriving from both keeps the scheduler, package and simulator set-up of UsbRealSend and adds
// GetParam().
class UsbRealFailure : public UsbRealSend, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(UsbRealFailure, ReportsOnceAndEndsWithItsCode)
{
    const FailureCase& c = GetParam();
    pkg.writeConfig(usbConfig(2));
    // Both images are larger than the 10000 given to the write-fail and unplug cases, so those
    // strike while there is still data to send.
    addImage("fw0.bin", 20000, 3);
    addImage("fw1.bin", 20000, 4);
    Watcher watcher(pkg);
    const auto start = Clock::now();
    const auto r = runUnderSim(c.simOptions, { "/u", c.queue, e2e::kWindowClass, e2e::kWindowTitle });
    EXPECT_EQ(r.status, shellCode(c.result)) << r.err << received();
    // Tighter than the 120 s after which runUnderSim gives up, so a slow failure is reported as
    // such. The time includes starting the simulator.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(90)) << "a failure must not hang the run";
    EXPECT_EQ(watcher.wait(), 1);
    const auto progress = watcher.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), "start");
    EXPECT_EQ(progress.back(), std::string("failed ") + c.message);
    // Looking at the last entry alone would miss an earlier "done" or a second "failed"; counting
    // both kinds proves there was a single final message.
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(),
                            [](const std::string& p) { return p.rfind("failed", 0) == 0 || p == "done"; }),
              1);
    // Nothing arrived whole after the failure.
    for (const auto& line : fileLines())
        EXPECT_EQ(line.find("trailer=00000000"), std::string::npos) << line;
}

// The result and the message go in pairs: -1 connect, -2 not-ready, -4 write. The names become
// part of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Codes, UsbRealFailure,
    ::testing::Values(
        FailureCase { "channel_refused", { "--usb-fault", "no-claim" }, kQueue, -1, "connect" },
        FailureCase { "no_such_queue", {}, "No-Such-Queue", -1, "connect" },
        FailureCase { "queue_names_another_printer", { "--serial", "OTHER0001" }, kQueue, -1, "connect" },
        FailureCase { "state_not_granted",
                      { "--state", "10", "--error-class", "1", "--error-code", "31" },
                      kQueue,
                      -2,
                      "not-ready" },
        FailureCase { "write_fails", { "--usb-fault", "write-fail=10000" }, kQueue, -4, "write" },
        FailureCase { "unplugged_mid_transfer", { "--usb-fault", "unplug=10000" }, kQueue, -4, "write" }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The command line sends and reports; it does not watch the printer. A
// download error the printer reports after the first file stops the printer
// from installing the package, while prnflash has sent everything and says so.
TEST_F(UsbRealSend, DownloadErrorIsThePrintersToReport)
{
    pkg.writeConfig(usbConfig(2));
    addImage("fw0.bin", 6000, 5);
    addImage("fw1.bin", 6000, 6);
    Watcher watcher(pkg);
    const auto r
        = runUnderSim({ "--fault", "dlerror=1" }, { "/u", kQueue, e2e::kWindowClass, e2e::kWindowTitle });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(watcher.wait(), 0);
    EXPECT_EQ(watcher.progress().back(), "done");
    // Both files arrive although the printer objected to the first, which shows that the sender
    // did not stop. The two checks on the log below show that the printer did object.
    EXPECT_EQ(fileLines().size(), 2u) << received();
    EXPECT_NE(received().find("dlerror file 0"), std::string::npos) << received();
    EXPECT_NE(received().find("package rejected"), std::string::npos) << received();
}

} // namespace
