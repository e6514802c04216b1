// "/n": the real program updates a simulated printer (prnsim) over the network.
#include "PackageFixture.h"

#include <QCryptographicHash>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <config/AppSettings.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <prnnet/prnnet.h>
#include <sstream>
#include <thread>
#include <transfer/FirmwarePackage.h>
#include <transfer/PrinterTurn.h>
#include <transfer/Readiness.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using e2e::PackageDir;
using e2e::shellCode;
using e2e::Watcher;

const std::string kTrailerNext("\xAA\x55\x55\xAA", 4);
const std::string kTrailerLast("\x00\x00\x00\x00", 4);

// One simulated printer on 127.0.0.1 (SNMP 161, raw port 9100) in the test's
// own network namespace.
class Printer
{
public:
    // Starts prnsim and returns once its ready file exists, so a test can send at once. The test's
    // options follow the defaults, which lets one give its own --bind. A start that takes over ten
    // seconds is recorded as a failure, but the test goes on.
    explicit Printer(std::vector<std::string> options)
    {
        std::vector<std::string> argv { testsupport::binDir() + "/prnsim",
                                        "--out",
                                        m_out.path().string(),
                                        "--ready-file",
                                        (m_out / "ready").string(),
                                        "--name",
                                        "p1",
                                        "--bind",
                                        "127.0.0.1",
                                        "--update-time",
                                        "1500" };
        argv.insert(argv.end(), options.begin(), options.end());
        m_child = std::make_unique<testsupport::ChildProcess>(
            argv, std::vector<std::string> {}, (m_out / "stdout").string(), (m_out / "stderr").string());
        if (!testsupport::waitUntil([&] { return fs::exists(m_out / "ready"); }, std::chrono::seconds(10)))
            ADD_FAILURE() << "prnsim did not start: " << testsupport::readFile(m_out / "stderr");
    }
    std::string log() const { return testsupport::readFile(m_out / "p1" / "received.log"); }
    // Files are numbered from 0 in the order in which the printer took them, so file(1) is the
    // second one sent.
    std::string file(int index) const
    {
        return testsupport::readFile(m_out / "p1" / "files" / (std::to_string(index) + ".bin"));
    }
    // The log's lines about files taken, in order; other lines, such as those starting with "open
    // ", are left out. The log is read anew on each call, which is what lets the tests poll the
    // size of the result.
    std::vector<std::string> fileLines() const
    {
        std::vector<std::string> out;
        std::istringstream in(log());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("file ", 0) == 0)
                out.push_back(line);
        return out;
    }

private:
    // Declared before m_child, so the child object is destroyed first, while the folder it writes
    // to still exists.
    testsupport::TempDir m_out;
    std::unique_ptr<testsupport::ChildProcess> m_child;
};

// Builds a package configuration for fw0.bin, fw1.bin and so on. `extra` stands before the [Fw]
// sections and must end with a line break, or [Fw0] would stick to its last line. With a count of
// 1 or more the text ends inside the last [Fw] section, so a caller can append further keys to it.
std::string netConfig(int fwCount, const std::string& extra = {})
{
    std::string cfg = "[General]\nEncoding=0\nVID=04F9\nPID=0002\nFwCount=" + std::to_string(fwCount)
        + "\n[Granted]\nS00*=1\n" + extra;
    for (int i = 0; i < fwCount; ++i)
        cfg += "[Fw" + std::to_string(i) + "]\nFileName=fw" + std::to_string(i) + ".bin\n";
    return cfg;
}

// The callback has no argument for a context, so the value travels through this buffer. That
// limits firmwareVersion to one call at a time.
char g_text[512];
int copyValue(const unsigned char*, int, unsigned char, const unsigned char* value, int len)
{
    // A negative length becomes 0 and a long value is cut to 511 bytes, which leaves room for the
    // NUL: -1 copies nothing, 600 copies 511.
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(len, 0)), sizeof g_text - 1);
    std::memcpy(g_text, value, n);
    g_text[n] = '\0';
    return 1;
}

std::string firmwareVersion()
{
    // Emptied first, so a read that gets no answer returns "" and not the value of the call
    // before.
    g_text[0] = '\0';
    const char* oids[] = { "1.3.6.1.4.1.32473.886.300.369.8531.1.2.1.0" };
    SNMPGetOperation("127.0.0.1", "public", 1000, 1, oids, copyValue);
    return g_text;
}

TEST(NetSend, TwoFilesReachThePrinterAndItUpdates)
{
    Printer printer({ "--fw-version", "01.02.03", "--new-version", "01.03.00" });
    PackageDir pkg;
    pkg.writeConfig(netConfig(2));
    const std::string f0 = pkg.addFirmware("fw0.bin", 6000, 11);
    const std::string f1 = pkg.addFirmware("fw1.bin", 8192, 12);
    // Created before the program runs, so that it is there for the first message, "start".
    Watcher watcher(pkg);
    const auto r = pkg.run({ "/n", "127.0.0.1", e2e::kWindowClass, e2e::kWindowTitle });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(watcher.wait(), 0);
    // Each file has an equal share of the bar. The first block of 4096 out of 6000 bytes is 68% of
    // a file, thus 34% of two, and its end is 50%. The second file adds half of its share for 75%
    // and then reaches 100%. It consists of whole blocks, so an empty block follows and reports
    // 100% once more.
    const std::vector<std::string> expected { "start",        "progress 34%",  "progress 50%",
                                              "progress 75%", "progress 100%", "progress 100%",
                                              "done" };
    EXPECT_EQ(watcher.progress(), expected);

    // One connection per file, each file followed by its trailer.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return printer.fileLines().size() == 2; }, std::chrono::seconds(5)))
        << printer.log();
    // The wait above is an ASSERT because fileLines() is indexed below, and it is needed because
    // the printer is a separate process whose log may lag behind the program's exit.
    EXPECT_EQ(printer.file(0), f0);
    EXPECT_EQ(printer.file(1), f1);
    // The blank after the number keeps a longer one, such as 60000, from matching.
    EXPECT_NE(printer.fileLines()[0].find("bytes=6000 "), std::string::npos);
    EXPECT_NE(printer.fileLines()[0].find("trailer=AA5555AA"), std::string::npos);
    EXPECT_NE(printer.fileLines()[1].find("trailer=00000000"), std::string::npos);

    // The printer restarts: "updating" (199), then ready with the new version.
    bool sawUpdating = false;
    // State 0 is also what the printer reports before it restarts, so it counts only after 199 has
    // been seen. A read that fails is simply tried again until the ten seconds are over.
    const bool ready = testsupport::waitUntil(
        [&] {
            PRINTER_STATUS st {};
            if (!NetworkReadStatusV4("127.0.0.1", "public", 500, &st))
                return false;
            sawUpdating = sawUpdating || st.printer_state == 199;
            return sawUpdating && st.printer_state == 0;
        },
        std::chrono::seconds(10));
    EXPECT_TRUE(sawUpdating && ready);
    // Read after the wait, because the new version is expected only once the restart is complete.
    EXPECT_EQ(firmwareVersion(), "01.03.00");
}

TEST(NetSend, FileOfWholeBlocksEndsWithAnEmptyBlock)
{
    Printer printer({});
    PackageDir pkg;
    pkg.writeConfig(netConfig(1));
    // 12288 bytes, exactly three blocks, so the last block with data is full and does not show by
    // its size that the file is over.
    const std::string f0 = pkg.addFirmware("fw0.bin", size_t { 3 } * 4096, 13);
    Watcher watcher(pkg);
    const auto r = pkg.run({ "/n", "127.0.0.1", e2e::kWindowClass, e2e::kWindowTitle });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(watcher.wait(), 0);
    // The blocks give 4096, 8192 and 12288 of 12288 bytes, rounded down to 33% and 66%, then 100%.
    // The second 100% belongs to the empty block.
    EXPECT_EQ(watcher.progress(),
              (std::vector<std::string> { "start", "progress 33%", "progress 66%", "progress 100%",
                                          "progress 100%", "done" }));
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return printer.fileLines().size() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(printer.file(0), f0);
    EXPECT_EQ(printer.log().find("AA5555AA"), std::string::npos) << "one file: no 'next file' trailer";
}

TEST(NetSend, MissingNetworkLibraryFailsLikeAnUnreadablePrinter)
{
    Printer printer({});
    // The printer is up and would answer; what the program lacks is the library it talks through.
    PackageDir pkg(PackageDir::Usb::None, PackageDir::Net::Missing);
    pkg.writeConfig(netConfig(1));
    pkg.addFirmware("fw0.bin", 100, 17);
    Watcher watcher(pkg);
    const auto r = pkg.run({ "/n", "127.0.0.1", e2e::kWindowClass, e2e::kWindowTitle });
    // The same code and message as for a printer whose status cannot be read, so a caller sees no
    // separate result for this case.
    EXPECT_EQ(r.status, shellCode(-2)) << r.err;
    EXPECT_EQ(watcher.wait(), 1);
    EXPECT_EQ(watcher.progress(), (std::vector<std::string> { "start", "failed not-ready" }));
    // The failure must come before the transfer, so the running printer has no file on record.
    EXPECT_TRUE(printer.fileLines().empty());
}

// One way of telling the program the community. `target` is the argument of /n, an address with an
// optional "/community"; `env` is one NAME=value setting, or "" for none.
struct CommunityCase
{
    const char* name;
    const char* printerCommunity;
    const char* target;
    const char* env;
};

class NetCommunity : public ::testing::TestWithParam<CommunityCase>
{
};

// Runs without the window arguments, so there is no progress to watch: the exit code and the file
// on the printer's record show that the community fitted.
TEST_P(NetCommunity, ReachesThePrinter)
{
    const CommunityCase& c = GetParam();
    Printer printer({ "--community", c.printerCommunity });
    PackageDir pkg;
    pkg.writeConfig(netConfig(1));
    pkg.addFirmware("fw0.bin", 100, 14);
    std::vector<std::string> env;
    // An empty string is no valid setting, so nothing is added for the cases without one.
    if (*c.env)
        env.emplace_back(c.env);
    const auto r = pkg.run({ "/n", c.target }, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return printer.fileLines().size() == 1; }, std::chrono::seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(
    Targets, NetCommunity,
    ::testing::Values(CommunityCase { "after_slash", "secret-1", "127.0.0.1/secret-1", "" },
                      CommunityCase { "trailing_slash_is_empty", "", "127.0.0.1/", "" },
                      CommunityCase { "default_without_slash", "public", "127.0.0.1", "" },
                      CommunityCase { "default_overridden", "site_ro", "127.0.0.1",
                                      "PRNNET_DEFAULT_COMMUNITY=site_ro" }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// One way for a transfer to fail. `result` is the program's code before shellCode, `message` the
// word after "failed " in the progress. `maxSeconds` serves twice: as the limit given to the run
// and as the bound on the time measured.
struct NetFailureCase
{
    const char* name;
    std::vector<std::string> printerOptions;
    size_t fileSize;
    bool missingFile;
    int result;
    const char* message;
    int maxSeconds;
    const char* words; // in the outcome line on stderr
};

class NetFailure : public ::testing::TestWithParam<NetFailureCase>
{
};

// Checks the exit code, the time, the last progress message and the text on stderr together, since
// several cases share a code: three end with -2 for a status that was unreadable or not granted...
// and four with -4.
TEST_P(NetFailure, EndsWithItsCodeInTime)
{
    const NetFailureCase& c = GetParam();
    Printer printer(c.printerOptions);
    PackageDir pkg;
    // The configuration names two files in every case, also where fw1.bin is not written below.
    // The extra section ends with a line break because [Fw0] follows it directly.
    pkg.writeConfig(netConfig(2, "[Optional]\nSendTimeout=1000\n"));
    pkg.addFirmware("fw0.bin", c.fileSize, 15);
    if (!c.missingFile)
        pkg.addFirmware("fw1.bin", 1000, 16);
    Watcher watcher(pkg);
    const auto start = std::chrono::steady_clock::now();
    // The limit is in milliseconds, the table's in seconds. It keeps a program that hangs from
    // holding up the whole test run.
    const auto r
        = pkg.run({ "/n", "127.0.0.1", e2e::kWindowClass, e2e::kWindowTitle }, {}, c.maxSeconds * 1000);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, shellCode(c.result)) << r.err;
    EXPECT_LT(seconds, c.maxSeconds);
    EXPECT_EQ(watcher.wait(), 1);
    const auto progress = watcher.progress();
    // Stops the test here when nothing was reported, since back() on an empty vector is undefined.
    ASSERT_FALSE(progress.empty());
    // Only the last message is compared: how many percentages come before it depends on how far
    // the transfer got.
    EXPECT_EQ(progress.back(), std::string("failed ") + c.message);
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
}

// The file sizes decide where a fault is noticed. With 4 << 20 and 64 << 20 bytes (4 and 64 MiB)
// far more is left to send after the fault than the connection can buffer, so a block must fail;
// the cases with 10000 bytes cover the end of the transfer instead. A longer wait needs a larger
// last number, as for the silent printer with 40 seconds.
INSTANTIATE_TEST_SUITE_P(
    Codes, NetFailure,
    ::testing::Values(
        NetFailureCase { "port_refused",
                         { "--fault", "refuse" },
                         100,
                         false,
                         -1,
                         "connect",
                         20,
                         "cannot connect for file 1 of 2 (fw0.bin) (Connection refused)" },
        NetFailureCase { "state_not_granted",
                         { "--state", "5" },
                         100,
                         false,
                         -2,
                         "not-ready",
                         20,
                         "127.0.0.1: Unable to update firmware while printer is not ready. (state 5," },
        NetFailureCase { "status_noSuchName",
                         { "--fault", "nosuchname" },
                         100,
                         false,
                         -2,
                         "not-ready",
                         20,
                         "(its status could not be read)" },
        // Three reads of three tries (1 + 2 + 3 s each) against silence.
        NetFailureCase { "printer_silent",
                         { "--fault", "silent" },
                         100,
                         false,
                         -2,
                         "not-ready",
                         40,
                         "(its status could not be read)" },
        NetFailureCase { "missing_second_file", {}, 100, true, -3, "file", 20, "Unable to open the file: " },
        NetFailureCase { "drops_mid_file",
                         { "--fault", "close=50000" },
                         4 << 20,
                         false,
                         -4,
                         "write",
                         30,
                         "127.0.0.1: Unable to download data to the printer: a block of file 1 of 2 "
                         "(fw0.bin) was not taken" },
        NetFailureCase { "stops_reading",
                         { "--fault", "stall=65536" },
                         64 << 20,
                         false,
                         -4,
                         "write",
                         40,
                         "a block of file 1 of 2 (fw0.bin) was not taken" },
        // The whole file fits into the socket buffers, so every write succeeds:
        // only the printer's close after the half-close shows it took the file.
        NetFailureCase { "resets_after_half_the_file",
                         { "--fault", "close=5000" },
                         10000,
                         false,
                         -4,
                         "write",
                         20,
                         // The reset may meet a block, the end mark or the wait for the close.
                         "file 1 of 2 (fw0.bin)" },
        NetFailureCase { "stops_reading_after_half_the_file",
                         { "--fault", "stall=5000" },
                         10000,
                         false,
                         -4,
                         "write",
                         20,
                         "file 1 of 2 (fw0.bin)" }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The wizard reads several printers' versions at once: each read gets its own answer.
TEST(FirmwareVersion, ConcurrentReadsKeepTheirOwnAnswers)
{
    // Two printers with different versions, so an answer that reaches the wrong reader shows up as
    // the wrong text.
    Printer first({ "--fw-version", "01.02.03" });
    Printer second({ "--bind", "127.0.0.2", "--fw-version", "02.00.00" });
    BoundFunctions f;
    f.SNMPGetV4 = &::SNMPGetV4;
    // Atomic because the four threads count into them at the same time.
    std::atomic<int> wrong { 0 };
    std::atomic<int> answered { 0 };
    std::vector<std::thread> readers;
    readers.reserve(4);
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value, since the loop changes it while the thread runs. The rest is
        // taken by reference and outlives the threads, which are joined below.
        readers.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                // In the same round threads 0 and 2 ask one printer and threads 1 and 3 the other;
                // in the next round they change over.
                const bool one = (t + round) % 2 == 0;
                // Starts with a text that neither printer has, so a read that reports success
                // without writing its buffer is counted as wrong.
                char version[64] = "x";
                if (!GetFirmwareVersion(f, one ? "127.0.0.1" : "127.0.0.2", "public", 4, version,
                                        sizeof version))
                    continue;
                // An empty version counts neither as answered nor as wrong, so lost answers alone
                // cannot make the first check below fail.
                if (*version)
                    ++answered;
                if (*version && std::string(version) != (one ? "01.02.03" : "02.00.00"))
                    ++wrong;
            }
        });
    }
    // Joined before the counters are read and before the printers go out of scope.
    for (auto& r : readers)
        r.join();
    EXPECT_EQ(wrong, 0);
    // Four threads with 25 rounds make 100 reads. More than half must have brought a version, or
    // the test would also pass with reads that all fail.
    EXPECT_GT(answered, 50);
}

// The SNMP port and the raw port of 127.0.0.1 with nobody answering: they
// only notice whether anything arrived.
class QuietPrinter
{
public:
    // Takes both ports, so it cannot run beside a Printer on the same address. The sockets already
    // exist here, because member initializers run before the constructor's body.
    QuietPrinter()
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(161);
        EXPECT_EQ(::bind(m_snmp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        const int on = 1;
        ::setsockopt(m_raw, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // SO_REUSEADDR has to be set before this bind: the port is taken again for each case of a
        // test, and a closed connection of the case before may linger.
        a.sin_port = htons(9100);
        EXPECT_EQ(::bind(m_raw, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        // Once it listens, the system completes connections by itself, so one that nobody accepts
        // still waits in the queue for heardAnything.
        EXPECT_EQ(::listen(m_raw, 4), 0);
    }
    ~QuietPrinter()
    {
        ::close(m_snmp);
        ::close(m_raw);
    }
    // A copy would close the same two descriptors a second time.
    QuietPrinter(const QuietPrinter&) = delete;
    QuietPrinter& operator=(const QuietPrinter&) = delete;

    // Looks at what has arrived so far without waiting, and takes it off the queue. It has to be
    // asked after the program has ended, or traffic may still follow.
    bool heardAnything() const
    {
        char byte = 0;
        // A result of 0 is an empty datagram, which is traffic too, hence >= 0. Without a datagram
        // MSG_DONTWAIT makes the call return -1 at once.
        if (::recv(m_snmp, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) >= 0)
            return true;
        // Returns at once when no connection waits, because m_raw itself is non-blocking; the
        // flags given here apply to the new connection.
        const int conn = ::accept4(m_raw, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn < 0)
            return false;
        ::close(conn);
        return true;
    }

private:
    int m_snmp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int m_raw = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
};

// Without prnflash.cfg nothing can be sent: the program says where it looked
// and ends with the file code at once, before it asks the printer anything.
TEST(PackageFolder, NoConfigurationEndsBeforeAnyTraffic)
{
    PackageDir pkg;
    pkg.addFirmware("fw0.bin", 100, 21); // firmware without its configuration
    testsupport::TempDir other;
    struct Case
    {
        const char* name;
        std::vector<std::string> options;
        fs::path config; // the file the message names
    };
    // Three ways to name a folder: none, so the program's own; as a separate argument; and after
    // '='. The last one does not exist and ends with '/', which must not appear doubled in the
    // path of the message.
    const std::vector<Case> cases {
        { "program_folder", {}, pkg.dir() / "prnflash.cfg" },
        { "package_folder_without_config", { "--package", other.path().string() }, other / "prnflash.cfg" },
        { "package_folder_missing",
          { "--package=" + (other / "nope").string() + "/" },
          other / "nope" / "prnflash.cfg" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new one for each case, so that traffic in one case is not blamed on the next.
        QuietPrinter quiet;
        Watcher watcher(pkg);
        std::vector<std::string> args = c.options;
        // The package option has to stand before the switch, so the switch and its arguments go at
        // the end.
        args.insert(args.end(), { "/n", "127.0.0.1", e2e::kWindowClass, e2e::kWindowTitle });
        const auto start = std::chrono::steady_clock::now();
        const auto r = pkg.run(args, {}, 60000);
        const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, shellCode(-3)) << r.err;
        // Far below the 60 seconds the run is allowed, so a program that first waits for the
        // printer fails here and is not merely cut off.
        EXPECT_LT(seconds, 5.0);
        // The line break belongs to the text sought: the message has to end after the hint.
        EXPECT_NE(r.err.find("prnflash: no firmware package: " + c.config.string()
                             + " not found (use --package DIR)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(watcher.wait(), 1);
        EXPECT_EQ(watcher.progress(), (std::vector<std::string> { "start", "failed file" }));
        // The program has ended by now, so what has not arrived will not come any more.
        EXPECT_FALSE(quiet.heardAnything());
    }
}

// The program stays where it is installed; the package lies in a folder of its own.
TEST(PackageFolder, PackageFromAnotherFolderUpdatesThePrinter)
{
    Printer printer({});
    PackageDir pkg; // the program's folder holds no package
    testsupport::TempDir other;
    // The configuration and both files go to the other folder alone, so a program that looked
    // beside itself would find nothing to send.
    testsupport::writeFile(other / "prnflash.cfg", netConfig(2));
    const std::string f0 = e2e::randomBytes(5000, 22);
    const std::string f1 = e2e::randomBytes(4096, 23);
    testsupport::writeFile(other / "fw0.bin", f0);
    testsupport::writeFile(other / "fw1.bin", f1);
    Watcher watcher(pkg);
    const auto r = pkg.run(
        { "--package", other.path().string(), "/n", "127.0.0.1", e2e::kWindowClass, e2e::kWindowTitle });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(watcher.wait(), 0);
    // The last message is read next, which needs a list that is not empty.
    ASSERT_FALSE(watcher.progress().empty());
    EXPECT_EQ(watcher.progress().back(), "done");
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return printer.fileLines().size() == 2; }, std::chrono::seconds(5)))
        << printer.log();
    // Comparing the contents shows that the files, too, were read from the given folder and not
    // just the configuration.
    EXPECT_EQ(printer.file(0), f0);
    EXPECT_EQ(printer.file(1), f1);
}

// The wizard reads its package from the folder given: the family it locks is
// the one that folder's prnflash.cfg names.
TEST(PackageFolder, WizardTakesThePackageFolder)
{
    PackageDir pkg;
    testsupport::TempDir other;
    testsupport::writeFile(other / "prnflash.cfg", netConfig(1)); // VID 04F9, PID 0002
    testsupport::writeFile(other / "fw0.bin", e2e::randomBytes(100, 24));
    testsupport::TempDir out;
    std::vector<std::string> env = pkg.baseEnv();
    // Lets Qt run the wizard without a display.
    env.emplace_back("QT_QPA_PLATFORM=offscreen");
    // Started without a switch, which brings up the wizard, and as a child process, because the
    // test has to act while it is open.
    testsupport::ChildProcess wizard(
        { (pkg.dir() / "prnflash").string(), "--package", other.path().string() }, env,
        (out / "out").string(), (out / "err").string());
    // The wizard shows its first page only once it holds the family's lock;
    // probing earlier would race it for the lock.
    const bool shown = testsupport::waitUntil(
        [&] {
            // Also ends the wait when the wizard has exited, so a failed start does not cost the
            // full 30 seconds; the check below tells the two cases apart.
            return testsupport::readFile(out / "err").find("FWDL: wizard shown") != std::string::npos
                || !wizard.running();
        },
        std::chrono::seconds(30));
    ASSERT_TRUE(shown && wizard.running()) << testsupport::readFile(out / "err");
    // A switch that sends nothing shows whether the family's lock is taken.
    const testsupport::RunResult second
        = pkg.run({ "--package", other.path().string(), "/x", "none" }, {}, 10000);
    // The wizard still holds the lock, so the second program is turned away with -5.
    EXPECT_EQ(second.status, shellCode(-5)) << second.err;
    // The name contains the VID and PID of the configuration. The program's own folder has none,
    // so they can only come from the folder given.
    EXPECT_NE(second.err.find("(XX_FWDL_04F9_0002)"), std::string::npos) << second.err;
    // Ended only now, because the second program must find the lock taken.
    wizard.terminate();
}

// The option comes before the switch and names one folder.
TEST(PackageFolder, BadPackageOptionIsAUsageError)
{
    PackageDir pkg;
    // In turn: no value at all, an empty value after '=', an empty value as its own argument, and
    // the option given twice. The last two lines have a complete /n behind them, so only the
    // option can be at fault.
    const std::vector<std::vector<std::string>> lines {
        { "--package" },
        { "--package=" },
        { "--package", "", "/n", "127.0.0.1" },
        { "--package", "/a", "--package", "/b", "/n", "127.0.0.1" },
    };
    for (const auto& args : lines) {
        const auto r = pkg.run(args);
        // A plain 1 and not a shellCode value: the usage error stands apart from the codes of a
        // transfer. The number of arguments tells the lines apart in the output.
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_NE(r.err.find("prnflash: --package "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: prnflash"), std::string::npos) << r.err;
    }
}

} // namespace

namespace {

// 64 digits in lower case, as toHex writes them.
std::string sha256Hex(const std::string& bytes)
{
    return QCryptographicHash::hash(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())),
                                    QCryptographicHash::Sha256)
        .toHex()
        .toStdString();
}

std::string upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A package of two files whose second one is as a broken download left it:
// its digest is that of the whole file, its contents stop short (or the key
// itself is wrong). Nothing may reach the printer, not even the first file.
struct IntegrityCase
{
    // The names follow the same rule as above: they end up in the test's name. `result` 0 marks
    // the case in which both files must arrive.
    const char* name;
    bool truncated;
    std::string (*key1)(const std::string& whole); // the key of fw1.bin
    int result;
    const char* words; // in the outcome line on stderr
};

// GoogleTest calls this to show a parameter; without it the structure would be printed as raw
// bytes.
void PrintTo(const IntegrityCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetIntegrity : public ::testing::TestWithParam<IntegrityCase>
{
};

TEST_P(NetIntegrity, FilesAreCheckedBeforeThePrinterIsTouched)
{
    const IntegrityCase& c = GetParam();
    Printer printer({});
    PackageDir pkg;
    const std::string f0 = pkg.addFirmware("fw0.bin", 5000, 21);
    std::string f1 = pkg.addFirmware("fw1.bin", 9000, 22);
    // Made from the whole contents, so it has to come before the file is cut below.
    const std::string key1 = c.key1(f1);
    if (c.truncated) {
        // 8192 of 9000 bytes remain, which is two whole blocks: such a file could be sent without
        // trouble, and only the digest shows that its end is missing.
        f1.resize(8192);
        // The temporary stream is closed at the end of this statement, so the short file is
        // complete on disk before the program starts.
        std::ofstream(pkg.dir() / "fw1.bin", std::ios::binary | std::ios::trunc) << f1;
    }
    // The first key is in upper case and the second in lower case. Both have to be accepted, or
    // the case with matching keys would fail.
    pkg.writeConfig("[General]\nEncoding=0\nFwCount=2\n[Granted]\nS00*=1\n[Fw0]\nFileName=fw0.bin\nSHA256="
                    + upper(sha256Hex(f0)) + "\n[Fw1]\nFileName=fw1.bin\nSHA256=" + key1 + "\n");
    Watcher watcher(pkg);
    const auto r = pkg.run({ "/n", "127.0.0.1", e2e::kWindowClass, e2e::kWindowTitle });
    EXPECT_EQ(r.status, shellCode(c.result)) << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    // The good case shows that the check lets a proper package through; it leaves the test here,
    // before the checks for a refusal.
    if (c.result == 0) {
        EXPECT_EQ(watcher.wait(), 0);
        ASSERT_TRUE(
            testsupport::waitUntil([&] { return printer.fileLines().size() == 2; }, std::chrono::seconds(5)))
            << printer.log();
        EXPECT_EQ(printer.file(0), f0);
        EXPECT_EQ(printer.file(1), f1);
        return;
    }
    EXPECT_EQ(watcher.wait(), 1);
    EXPECT_EQ(watcher.progress(), (std::vector<std::string> { "start", "failed file" }));
    // Gives the printer, which writes its log in a process of its own, time to record a file that
    // was sent after all; an immediate look could miss it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(printer.fileLines().empty()) << printer.log();
}

// Both refusals end with -3, so the words are what tells them apart. The malformed key lacks its
// first digit and has 63. The functions capture nothing, which is why they convert to the plain
// function pointer in key1.
INSTANTIATE_TEST_SUITE_P(
    Keys, NetIntegrity,
    ::testing::Values(
        IntegrityCase { "truncated", true, [](const std::string& whole) { return sha256Hex(whole); }, -3,
                        "fw1.bin (file 2 of 2, does not match its SHA256" },
        IntegrityCase { "malformed_key", false,
                        [](const std::string& whole) { return sha256Hex(whole).substr(1); }, -3,
                        "fw1.bin (file 2 of 2, has a SHA256 in prnflash.cfg that is not 64 hexadecimal" },
        IntegrityCase { "matching_keys", false, [](const std::string& whole) { return sha256Hex(whole); }, 0,
                        "(2 files)" }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

} // namespace

namespace {

// A slow printer takes the first file while the third is changed in the
// folder: the printer records the third file as it was when it was checked.
TEST(NetSend, AFileChangedDuringTheSendReachesThePrinterAsChecked)
{
    // The low rate holds the first file on the line long enough for the test to change the third
    // one.
    Printer printer({ "--rate", "200000" });
    PackageDir pkg;
    const std::string f0 = pkg.addFirmware("fw0.bin", 400000, 31); // about 2 s at this rate
    const std::string f1 = pkg.addFirmware("fw1.bin", 5000, 32);
    const std::string f2 = pkg.addFirmware("fw2.bin", 9000, 33);
    pkg.writeConfig(netConfig(3) + "SHA256=" + sha256Hex(f2) + "\n"); // the key of [Fw2], the last section
    // Started as a child process, because the test must go on while the program is sending.
    testsupport::ChildProcess run({ (pkg.dir() / "prnflash").string(), "/n", "127.0.0.1" }, pkg.baseEnv(),
                                  (pkg.runtimeDir() / "out").string(), (pkg.runtimeDir() / "err").string());
    // The first connection shows that the program is past its checks, so the change below comes
    // after them.
    ASSERT_TRUE(testsupport::waitUntil([&] { return printer.log().find("open ") != std::string::npos; },
                                       std::chrono::seconds(20)))
        << testsupport::readFile(pkg.runtimeDir() / "err");
    // The same length as before and only other contents, so a comparison of sizes could not reveal
    // the change.
    testsupport::writeFile(pkg.dir() / "fw2.bin", e2e::randomBytes(9000, 34));
    // Makes sure the change came in time: with the first file already taken, the rest of the test
    // would prove less.
    ASSERT_TRUE(printer.fileLines().empty()) << "changed while the first file was still going out";
    EXPECT_EQ(run.wait(std::chrono::seconds(30)), 0) << testsupport::readFile(pkg.runtimeDir() / "err");
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return printer.fileLines().size() == 3; }, std::chrono::seconds(5)))
        << printer.log();
    // Comparing digests keeps the output of a failure short, where the contents would fill it with
    // up to 400000 bytes.
    EXPECT_EQ(sha256Hex(printer.file(0)), sha256Hex(f0));
    // The new contents on disk would give another digest, so equality means that the program sent
    // the bytes it had checked.
    EXPECT_EQ(sha256Hex(printer.file(2)), sha256Hex(f2)) << "the third file as checked";
}

// Every tool that sends says once per file that no digest covers it: the
// command line's /n and /u, prnfleet's table, dry run and JSON, and the
// wizard's transfer in its debug lines.
class NoPrinters : public PrinterTurns
{
public:
    NoPrinters(const AppSettings& settings, const FirmwarePackage& package)
        : PrinterTurns(settings, package, TurnPolicy {})
    {
    }

private:
    // With no printers there is no turn to carry out, so a run brings out what is said about the
    // package itself. The empty target and link merely complete the class.
    int printerCount() const override { return 0; }
    TurnTarget target(int) override { return {}; }
    std::unique_ptr<PrinterLink> link(int, const DownloadContext&) override { return nullptr; }
};

// Ignores what it is told; the test reads the debug lines and needs a view only because run takes
// one.
class QuietView : public TransferView
{
public:
    void setPrinterLine(const QString&) override { }
    void setProgress(int) override { }
    void enableCancel(bool) override { }
    void showError(const QString&, const QString&) override { }
};

// The wizard's transfer thread's debug lines for the package in `dir`.
std::string wizardDebugLines(const fs::path& dir)
{
    // Sets the two paths by hand, as locatePackage would, before the settings are read from them.
    AppSettings settings;
    settings.m_szModuleDir = QString::fromStdString(dir.string());
    settings.m_szConfigPath = QString::fromStdString((dir / "prnflash.cfg").string());
    settings.ReadGeneralSettings();
    const FirmwarePackage package
        = LoadFirmwarePackage(settings.config(), settings.m_szModuleDir, settings.m_iFwCount);
    testsupport::TempDir out;
    // Sends buffered text to the old stderr before the descriptor is changed; it would otherwise
    // land in the file.
    std::fflush(stderr);
    // Keeps the real stderr, since the next steps replace it for the whole process. It has to be
    // put back before returning, or later messages of the test program would be lost in the file.
    const int saved = ::dup(STDERR_FILENO);
    const int fd = ::open((out / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    ::setenv("PRNFLASH_DEBUG_STDERR", "1", 1);
    // Created and run after the variable is set and stderr points at the file, so the lines of the
    // whole run are caught.
    NoPrinters job(settings, package);
    DownloadContext context;
    QuietView view;
    job.run(context, view);
    ::unsetenv("PRNFLASH_DEBUG_STDERR");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // Read while `out` still exists, because its folder belongs to this function.
    return testsupport::readFile(out / "err");
}

TEST(UncheckedFiles, EachSendingToolSaysSoOncePerFile)
{
    Printer printer({ "--fw-version", "01.02.03", "--new-version", "01.03.00" });
    testsupport::TempDir record;
    PackageDir pkg(PackageDir::Usb::Recorder);
    const std::string checked = pkg.addFirmware("checked.bin", 3000, 41);
    pkg.addFirmware("main-fw.bin", 3000, 42);
    // Two sections name main-fw.bin without a key, so a note per section would appear twice.
    // checked.bin has its key and must not be mentioned.
    pkg.writeConfig("[General]\nEncoding=0\nVID=04F9\nPID=0002\nFwCount=3\n[Granted]\nS00*=1\n"
                    "[Fw0]\nFileName=checked.bin\nVersion=01.03.00\nSHA256="
                    + sha256Hex(checked) + "\n[Fw1]\nFileName=main-fw.bin\n[Fw2]\nFileName=main-fw.bin\n");
    // The update and the dry runs use different history files, so the dry runs do not find the
    // record of the real one.
    const auto history = [&](const char* name) { return (pkg.runtimeDir() / name).string(); };
    const std::string fleet = testsupport::binDir() + "/prnfleet";
    const std::string package = pkg.dir().string();
    // `output` runs the tool and returns the stream on which it writes the note: standard output
    // for prnfleet, stderr for prnflash and the wizard's lines.
    const struct
    {
        const char* tool;
        std::function<std::string()> output;
        std::string note;
    } cases[] = {
        // First: the others may leave the printer restarting, which a fleet run would not update.
        { "prnfleet",
          [&] {
              const auto r
                  = testsupport::runProgram({ fleet, "--package", package, "--history", history("run.sqlite"),
                                              "--poll-interval", "300", "127.0.0.1" },
                                            std::chrono::seconds(60), pkg.baseEnv());
              EXPECT_EQ(r.status, 0) << r.out << r.err;
              return r.out;
          },
          "prnfleet: main-fw.bin has no SHA256 in prnflash.cfg and cannot be checked\n" },
        { "prnflash /n",
          [&] {
              return pkg.run({ "/n", "127.0.0.1" }).err;
          },
          "prnflash: main-fw.bin has no SHA256 in prnflash.cfg and cannot be checked\n" },
        { "prnflash /u",
          [&] {
              // The recorder stands in for the USB connection and gets its folder through the
              // environment, so this case needs no printer.
              return pkg.run({ "/u", "Quillar USB" }, { "PRNUSB_RECORD_DIR=" + record.path().string() }).err;
          },
          "prnflash: main-fw.bin has no SHA256 in prnflash.cfg and cannot be checked\n" },
        { "wizard", [&] { return wizardDebugLines(pkg.dir()); },
          "FWDL: main-fw.bin has no SHA256 in prnflash.cfg and cannot be checked\n" },
        { "prnfleet --dry-run",
          [&] {
              return testsupport::runProgram({ fleet, "--package", package, "--history",
                                               history("dry.sqlite"), "--dry-run", "127.0.0.1" },
                                             std::chrono::seconds(60), pkg.baseEnv())
                  .out;
          },
          "prnfleet: main-fw.bin has no SHA256 in prnflash.cfg and cannot be checked\n" },
        { "prnfleet --dry-run --json",
          [&] {
              return testsupport::runProgram({ fleet, "--package", package, "--history",
                                               history("dry.sqlite"), "--dry-run", "--json", "127.0.0.1" },
                                             std::chrono::seconds(60), pkg.baseEnv())
                  .out;
          },
          R"({"event":"unchecked_file","file":"main-fw.bin","text":"main-fw.bin has no SHA256 in prnflash.cfg )"
          R"(and cannot be checked"})"
          "\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        // The tool runs here and not when the table is built, so the order of the entries is the
        // order of the runs.
        const std::string text = c.output();
        const std::size_t at = text.find(c.note);
        EXPECT_NE(at, std::string::npos) << text;
        // Searches on from just behind the first hit. If there was none, npos + 1 is 0 and the
        // search covers the whole text again, which finds nothing and adds no second failure.
        EXPECT_EQ(text.find(c.note, at + 1), std::string::npos) << "once: " << text;
        EXPECT_EQ(text.find("checked.bin has no SHA256"), std::string::npos) << text;
    }
}

} // namespace
