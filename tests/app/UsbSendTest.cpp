// "/u": the real program sends to a USB printer through the recording libprnusb.
#include "PackageFixture.h"

#include <QCryptographicHash>
#include <gtest/gtest.h>
#include <resources/Texts.h>
#include <sys/stat.h>
#include <transfer/CommandLineSend.h>

namespace {

using e2e::PackageDir;
using e2e::shellCode;
using e2e::Watcher;

const std::string kPrinter = "Quillar USB";
// Follows each file that has a successor, so two files travel as f0, this, f1, kTrailerLast.
const std::string kTrailerNext("\xAA\x55\x55\xAA", 4);
// The explicit length matters: built from the literal alone, the string would end at the first
// zero byte and be empty, and the stream comparisons would expect no trailer.
const std::string kTrailerLast("\x00\x00\x00\x00", 4);

std::string usbConfig(int fwCount)
{
    // S0A01030 grants a single error: 0A is state 10 in hex, followed by class 1 and code 30. A
    // status of 10,1,30 therefore passes, while 10,1,31 is refused.
    std::string cfg = "[General]\nEncoding=0\nVID=04F9\nPID=0001\nFwCount=" + std::to_string(fwCount)
        + "\n[Granted]\nS00*=1\nS0A01030=1\n";
    for (int i = 0; i < fwCount; ++i)
        cfg += "[Fw" + std::to_string(i) + "]\nFileName=fw" + std::to_string(i) + ".bin\n";
    return cfg;
}

class UsbSend : public ::testing::Test
{
protected:
    UsbSend()
        : pkg(PackageDir::Usb::Recorder)
    {
    }
    // Each test records into its own temporary folder. `extra` carries the recorder's switches,
    // for example PRNUSB_WRITE_LIMIT, which make it fail or wait at a chosen point.
    std::vector<std::string> recorderEnv(const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> env { "PRNUSB_RECORD_DIR=" + record.path().string() };
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }
    std::string stream() const { return testsupport::readFile(record / "stream.bin"); }

    PackageDir pkg;
    testsupport::TempDir record;
};

TEST_F(UsbSend, TwoFilesExactStreamAndProgress)
{
    pkg.writeConfig(usbConfig(2));
    const std::string f0 = pkg.addFirmware("fw0.bin", 6000, 1);
    const std::string f1 = pkg.addFirmware("fw1.bin", 8192, 2); // a multiple of the block size
    Watcher watcher(pkg);
    const auto r = pkg.run({ "/u", kPrinter, e2e::kWindowClass, e2e::kWindowTitle }, recorderEnv());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(watcher.wait(), 0);
    // Compares the whole stream, so a lost, doubled or reordered byte fails the test, and so does
    // a wrong trailer between the files.
    EXPECT_EQ(stream(), f0 + kTrailerNext + f1 + kTrailerLast);
    // 6000 bytes: 4096 (68 % -> 34), 1904 (50); 8192 bytes: 4096 (75), 4096 (100), then the empty block
    // (100).
    const std::vector<std::string> expected { "start",        "progress 34%",  "progress 50%",
                                              "progress 75%", "progress 100%", "progress 100%",
                                              "done" };
    EXPECT_EQ(watcher.progress(), expected);
    const std::string calls = testsupport::readFile(record / "calls.log");
    EXPECT_NE(calls.find("write 0 0\n"), std::string::npos) << "the empty last block goes out";
    // The last "disconnect" must begin exactly the length of "disconnect 1\n", 13 characters,
    // before the end of the log. That makes it the final call, with nothing sent or asked after
    // it.
    EXPECT_EQ(calls.rfind("disconnect"), calls.size() - std::string("disconnect 1\n").size());
    EXPECT_NE(r.err.find("FWDL: InitInstance return: m_iDownload_Result = 0"), std::string::npos);
    EXPECT_NE(r.err.find("FWDL: ExitInstance return: m_iDownload_Result = 0"), std::string::npos);
    // stderr is no terminal here: one line per file sent, then the outcome in words.
    EXPECT_NE(r.err.find("prnflash: file 1 of 2 sent: fw0.bin, 6000 bytes in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("prnflash: file 2 of 2 sent: fw1.bin, 8192 bytes in "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("prnflash: Quillar USB: Update data has been sent. (2 files)\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no progress bar without a terminal";
}

// One line says what went wrong, in the configured language where the text table has it.
TEST_F(UsbSend, OutcomeInWordsInTheConfiguredLanguage)
{
    struct Case
    {
        int language;
        std::vector<std::string> env;
        // Two cases share text 910, so only `detail` tells a refused state from a status that
        // could not be read.
        int textId;
        std::string detail;
    };
    for (const Case& c :
         { Case { 0, { "PRNUSB_STATUS=10,1,31" }, 910, "(state 10, error class 1, code 31; not granted" },
           Case { 2, { "PRNUSB_STATUS_FAIL=1" }, 910, "(its status could not be read)" },
           Case {
               4, { "PRNUSB_WRITE_LIMIT=4500" }, 902, "a block of file 1 of 1 (fw0.bin) was not taken" } }) {
        SCOPED_TRACE(c.language);
        // Written by hand because usbConfig has no Language key. It also leaves out the exact
        // error key, and with S00* alone state 10 is refused.
        testsupport::writeFile(pkg.dir() / "prnflash.cfg",
                               "[General]\nEncoding=0\nLanguage=" + std::to_string(c.language)
                                   + "\nFwCount=1\n[Granted]\nS00*=1\n[Fw0]\nFileName=fw0.bin\n");
        // With 5000 bytes and a write limit of 4500, the first block of 4096 passes and the
        // remaining 904 bytes do not, so the third case fails inside file 1.
        pkg.addFirmware("fw0.bin", 5000, 14);
        const auto r = pkg.run({ "/u", kPrinter }, recorderEnv(c.env));
        // The expected words come from the program's own text table, so a reworded translation
        // does not break the test.
        const std::string text = LoadTextFor(c.language, c.textId).toStdString();
        // An empty text would leave only the "prnflash: printer: " prefix to search for, and the
        // check below would pass without proving that any message was shown.
        ASSERT_FALSE(text.empty());
        EXPECT_NE(r.err.find("prnflash: " + kPrinter + ": " + text), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.detail), std::string::npos) << r.err;
    }
}

// The instance lock is the machine's (/run/lock/prnflash), whatever the
// environment: no private runtime folder is needed to update.
TEST_F(UsbSend, NoPrivateRuntimeFolderIsNoReasonToRefuse)
{
    pkg.writeConfig(usbConfig(1));
    pkg.addFirmware("fw0.bin", 100, 15);
    // XDG_RUNTIME_DIR is set but empty and HOME names a folder that was never created, so neither
    // can serve as a place for a lock.
    const auto r = pkg.run({ "/u", kPrinter },
                           recorderEnv({ "XDG_RUNTIME_DIR=", "HOME=" + (record / "no-home").string() }));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(record / "stream.bin"));
}

TEST_F(UsbSend, HelpAndVersionNeedNothingElse)
{
    // No configuration has been written at this point, so an exit status of 0 shows that help does
    // not depend on one.
    const auto help = pkg.run({ "--help" });
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: prnflash [--package DIR] /u PRINTER-NAME", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--package DIR "), std::string::npos);
    EXPECT_NE(help.out.find("Exit status"), std::string::npos);
    EXPECT_EQ(pkg.run({ "--package", "/nowhere", "--help" }).status, 0) << "help needs no package";
    const auto version = pkg.run({ "--version" });
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("prnflash ", 0), 0u) << version.out;
}

TEST_F(UsbSend, EmptyFileCompletesWithoutDividingByZero)
{
    pkg.writeConfig(usbConfig(1));
    pkg.addFirmware("fw0.bin", 0, 3);
    Watcher watcher(pkg);
    const auto r = pkg.run({ "/u", kPrinter, e2e::kWindowClass, e2e::kWindowTitle }, recorderEnv());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(watcher.wait(), 0);
    // A file of no bytes still gets its trailer, which as the only and last file is the zero one.
    EXPECT_EQ(stream(), kTrailerLast);
    // One progress message, directly at 100: there is no size to take a percentage of, and the
    // watcher must still see the file finish.
    EXPECT_EQ(watcher.progress(), (std::vector<std::string> { "start", "progress 100%", "done" }));
}

struct FailureCase
{
    const char* name;
    std::vector<std::string> env;
    std::string printer;
    // When true, fw1.bin is never written although the configuration names it.
    bool removeFile;
    int result;
    const char* message;
};

class UsbFailure : public UsbSend, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(UsbFailure, ReportsOnceAndEnds)
{
    const FailureCase& c = GetParam();
    pkg.writeConfig(usbConfig(2));
    pkg.addFirmware("fw0.bin", 5000, 4);
    // The first file is present in every case, so the missing one is met as the second of two.
    if (!c.removeFile)
        pkg.addFirmware("fw1.bin", 100, 5);
    Watcher watcher(pkg);
    const auto r = pkg.run({ "/u", c.printer, e2e::kWindowClass, e2e::kWindowTitle }, recorderEnv(c.env));
    EXPECT_EQ(r.status, shellCode(c.result)) << r.err;
    EXPECT_EQ(watcher.wait(), 1);
    const auto progress = watcher.progress();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), "start");
    EXPECT_EQ(progress.back(), std::string("failed ") + c.message);
    EXPECT_EQ(std::count_if(progress.begin(), progress.end(),
                            [](const std::string& p) { return p.rfind("failed", 0) == 0 || p == "done"; }),
              1);
    const std::string calls = testsupport::readFile(record / "calls.log");
    // Code -1 means that no connection came about, so there is none to close. The other codes, a
    // missing file included, must leave a disconnect in the log.
    if (c.result != -1) {
        EXPECT_NE(calls.find("disconnect"), std::string::npos) << "the connection is closed on failure";
    }
}

// The limits are chosen against the 5000 bytes of fw0.bin: 4500 ends within its second block (4096
// + 904), while 5002 lets all its data through and only 2 of the 4 trailer bytes.
INSTANTIATE_TEST_SUITE_P(
    Codes, UsbFailure,
    ::testing::Values(
        FailureCase { "unknown_printer", {}, "No Such Printer", false, -1, "connect" },
        FailureCase { "status_unreadable", { "PRNUSB_STATUS_FAIL=1" }, kPrinter, false, -2, "not-ready" },
        FailureCase { "state_not_granted", { "PRNUSB_STATUS=10,1,31" }, kPrinter, false, -2, "not-ready" },
        FailureCase { "missing_second_file", {}, kPrinter, true, -3, "file" },
        FailureCase { "write_cut_short", { "PRNUSB_WRITE_LIMIT=4500" }, kPrinter, false, -4, "write" },
        FailureCase { "trailer_cut_short", { "PRNUSB_WRITE_LIMIT=5002" }, kPrinter, false, -4, "write" }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(UsbSend, GrantedByExactErrorKey)
{
    pkg.writeConfig(usbConfig(1));
    pkg.addFirmware("fw0.bin", 10, 6);
    // Differs from the refused state_not_granted case only in the code, 30 instead of 31, so it is
    // the exact key in [Granted] that lets it through.
    const auto r = pkg.run({ "/u", kPrinter }, recorderEnv({ "PRNUSB_STATUS=10,1,30" }));
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(UsbSend, CommandLinesThatSendNothing)
{
    pkg.writeConfig(usbConfig(1));
    pkg.addFirmware("fw0.bin", 10, 7);
    // The accepted forms are "/u PRINTER" and "/u PRINTER CLASS TITLE". These lines miss them by
    // the number of arguments or by the spelling of the switch.
    const std::vector<std::vector<std::string>> lines {
        { "/U", kPrinter }, // switches are case-sensitive
        { "/u" }, // one argument
        { "/u", kPrinter, "extra" }, // three arguments
        { "/u", kPrinter, "a", "b", "c" }, // five arguments
        { "-u", kPrinter },
    };
    for (const auto& args : lines) {
        const auto r = pkg.run(args, recorderEnv());
        EXPECT_EQ(r.status, 1) << args.size();
        EXPECT_NE(r.err.find("usage: prnflash"), std::string::npos) << r.err;
    }
    // Checked once after the loop: a single line that had sent something would have left the
    // stream behind.
    EXPECT_FALSE(std::filesystem::exists(record / "stream.bin"));
}

TEST_F(UsbSend, OtherSwitchWithWindowGetsOnlyStart)
{
    pkg.writeConfig(usbConfig(1));
    pkg.addFirmware("fw0.bin", 10, 8);
    // The test has to sit out the watcher's whole time limit, because no final message comes; the
    // short limit keeps that brief.
    Watcher watcher(pkg, 3000);
    const auto r = pkg.run({ "/x", kPrinter, e2e::kWindowClass, e2e::kWindowTitle }, recorderEnv());
    // A plain 1, as for a wrong command line, and not one of the codes that go through shellCode.
    // With four arguments the window is still told "start" before the switch is turned down.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(watcher.wait(), 3); // its own time-out: nothing ended it
    EXPECT_EQ(watcher.progress(), std::vector<std::string> { "start" });
}

TEST_F(UsbSend, AbsentWindowSendsAsWithoutOne)
{
    pkg.writeConfig(usbConfig(1));
    const std::string f0 = pkg.addFirmware("fw0.bin", 300, 9);
    // The class and title match no window, and no watcher is started. The update must go ahead and
    // simply have nobody to report to.
    const auto r = pkg.run({ "/u", kPrinter, "NoSuchClass", "No such window" }, recorderEnv());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stream(), f0 + kTrailerLast);
}

TEST_F(UsbSend, MissingOrUnreadableConfigurationSendsNothingAndSaysSo)
{
    const std::string cfg = (pkg.dir() / "prnflash.cfg").string();
    // No prnflash.cfg: the file code, before the printer is even opened.
    const auto missing = pkg.run({ "/u", kPrinter }, recorderEnv());
    EXPECT_EQ(missing.status, shellCode(-3)) << missing.err;
    EXPECT_NE(missing.err.find("prnflash: no firmware package: " + cfg + " not found (use --package DIR)\n"),
              std::string::npos)
        << missing.err;
    // One that cannot be read as a file (a folder; the tests run as root, so
    // permissions would not stop the read) counts as missing.
    std::filesystem::create_directory(pkg.dir() / "prnflash.cfg");
    const auto unreadable = pkg.run({ "/u", kPrinter }, recorderEnv());
    EXPECT_EQ(unreadable.status, shellCode(-3)) << unreadable.err;
    EXPECT_NE(unreadable.err.find("prnflash: no firmware package: " + cfg + " is not a readable file"),
              std::string::npos)
        << unreadable.err;
    // A FIFO in its place is no configuration either, and must not hang the start.
    std::filesystem::remove(pkg.dir() / "prnflash.cfg");
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody
    // does here. A program that just opened the path would run into the 10000 limit of the next
    // call.
    ASSERT_EQ(::mkfifo((pkg.dir() / "prnflash.cfg").c_str(), 0600), 0);
    const auto fifo = pkg.run({ "/u", kPrinter }, recorderEnv(), 10000);
    EXPECT_EQ(fifo.status, shellCode(-3)) << fifo.err;
    // This covers all three runs above and has to stand before the successful one below, which
    // reaches the printer and records its calls.
    EXPECT_FALSE(std::filesystem::exists(record / "calls.log")) << "the printer was never opened";
    EXPECT_FALSE(std::filesystem::exists(record / "stream.bin"));

    // The same package from a folder of its own reaches the printer.
    std::filesystem::remove(pkg.dir() / "prnflash.cfg");
    // The fixture's own folder has no prnflash.cfg any more, so success can only come from the
    // folder given with --package.
    testsupport::TempDir other;
    testsupport::writeFile(other / "prnflash.cfg", usbConfig(1));
    const std::string f0 = e2e::randomBytes(300, 16);
    testsupport::writeFile(other / "fw0.bin", f0);
    const auto elsewhere = pkg.run({ "--package=" + other.path().string(), "/u", kPrinter }, recorderEnv());
    EXPECT_EQ(elsewhere.status, 0) << elsewhere.err;
    EXPECT_EQ(stream(), f0 + kTrailerLast);
}

TEST_F(UsbSend, EmptyPackageIsAFailureNotSuccess)
{
    // Neither FwCount nor a [Fw0] section: the file is readable but lists nothing to send.
    // Reporting success here would make the caller believe that the printer was updated.
    pkg.writeConfig("[General]\nEncoding=0\n[Granted]\nS00*=1\n");
    Watcher watcher(pkg);
    const auto r = pkg.run({ "/u", kPrinter, e2e::kWindowClass, e2e::kWindowTitle }, recorderEnv());
    EXPECT_EQ(r.status, shellCode(-3));
    EXPECT_EQ(watcher.wait(), 1);
    EXPECT_EQ(watcher.progress().back(), "failed file");
}

// The caller may act on the final message at once (start the next printer,
// unplug this one): the channel is closed before it is posted.
TEST_F(UsbSend, FinalMessageComesAfterTheChannelIsClosed)
{
    pkg.writeConfig(usbConfig(1));
    pkg.addFirmware("fw0.bin", 100, 11);
    for (const char* status : { "0,0,0", "5,0,0" }) { // done, and failed not-ready
        SCOPED_TRACE(status);
        // Without this, the second round could find the disconnect of the first and pass even if
        // its own message came too early.
        std::filesystem::remove(record / "calls.log");
        Watcher watcher(pkg);
        testsupport::TempDir out;
        // The environment is put together by hand because the program must run in the background:
        // pkg.run returns only after the program has ended, when the order of the events can no
        // longer be seen.
        std::vector<std::string> env = pkg.baseEnv();
        // The 2000 ms delay stretches the disconnect, so a message posted ahead of it would show
        // up well before the channel is closed.
        for (const auto& e :
             recorderEnv({ "PRNUSB_DISCONNECT_DELAY_MS=2000", std::string("PRNUSB_STATUS=") + status }))
            env.push_back(e);
        testsupport::ChildProcess run(
            { (pkg.dir() / "prnflash").string(), "/u", kPrinter, e2e::kWindowClass, e2e::kWindowTitle }, env,
            (out / "out").string(), (out / "err").string());
        ASSERT_TRUE(testsupport::waitUntil(
            [&] {
                const auto p = watcher.progress();
                return !p.empty() && (p.back() == "done" || p.back().rfind("failed", 0) == 0);
            },
            std::chrono::seconds(20)));
        // Read right after the final message was seen, while the program may still be running.
        // Moving it below run.wait would let any order pass.
        EXPECT_NE(testsupport::readFile(record / "calls.log").find("disconnect"), std::string::npos);
        // Only the ending is checked, not the status, which differs between the two rounds.
        EXPECT_TRUE(run.wait(std::chrono::seconds(20)).has_value());
    }
}

// The package loader refuses more than 1024 files; so does the command line,
// before anything is sent.
TEST_F(UsbSend, MoreFilesThanAPackageHoldsSendNothing)
{
    // One more than the limit. Only fw0.bin is written, since the refusal must not depend on the
    // other files.
    pkg.writeConfig(usbConfig(1025));
    pkg.addFirmware("fw0.bin", 100, 12);
    Watcher watcher(pkg);
    const auto r = pkg.run({ "/u", kPrinter, e2e::kWindowClass, e2e::kWindowTitle }, recorderEnv());
    EXPECT_EQ(r.status, shellCode(-3)) << r.err;
    EXPECT_EQ(watcher.wait(), 1);
    EXPECT_EQ(watcher.progress(), (std::vector<std::string> { "start", "failed file" }));
    EXPECT_FALSE(std::filesystem::exists(record / "stream.bin"));
}

// The files are checked against their SHA256 keys before the printer is even
// opened: a second file cut short stops the first from going out too; the
// same package whole goes out byte for byte.
TEST_F(UsbSend, FileCutShortIsRefusedBeforeThePrinterIsOpened)
{
    const std::string f0 = pkg.addFirmware("fw0.bin", 6000, 31);
    const std::string f1 = pkg.addFirmware("fw1.bin", 9000, 32);
    // Gives the SHA-256 digest as hex text, the form in which the SHA256 keys hold it.
    const auto sha = [](const std::string& data) {
        return QCryptographicHash::hash(QByteArrayView(data.data(), static_cast<qsizetype>(data.size())),
                                        QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    };
    // The keys are computed from the whole files, before fw1.bin is shortened, so they describe
    // the package as it should be.
    pkg.writeConfig("[General]\nEncoding=0\nVID=04F9\nPID=0001\nFwCount=2\n[Granted]\nS00*=1\n"
                    "[Fw0]\nFileName=fw0.bin\nSHA256="
                    + sha(f0) + "\n[Fw1]\nFileName=fw1.bin\nSHA256=" + sha(f1) + "\n");
    // Cuts 9000 bytes to 8192, exactly two blocks. The transfer itself would see nothing odd in
    // such a file; only the digest gives it away.
    testsupport::writeFile(pkg.dir() / "fw1.bin", f1.substr(0, 8192));
    {
        Watcher watcher(pkg);
        const auto r = pkg.run({ "/u", kPrinter, e2e::kWindowClass, e2e::kWindowTitle }, recorderEnv());
        EXPECT_EQ(r.status, shellCode(-3)) << r.err;
        EXPECT_EQ(watcher.wait(), 1);
        EXPECT_EQ(watcher.progress(), (std::vector<std::string> { "start", "failed file" }));
        EXPECT_NE(r.err.find("fw1.bin (file 2 of 2, does not match its SHA256"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(record / "stream.bin"));
        // The search word is also contained in "disconnect", so this rules out both opening and
        // closing.
        EXPECT_EQ(testsupport::readFile(record / "calls.log").find("connect"), std::string::npos);
    }
    testsupport::writeFile(pkg.dir() / "fw1.bin", f1);
    const auto r = pkg.run({ "/u", kPrinter }, recorderEnv());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stream(), f0 + kTrailerNext + f1 + kTrailerLast);
}

TEST_F(UsbSend, SecondInstanceRefusedAndWakesTheFirst)
{
    pkg.writeConfig(usbConfig(1));
    const std::string f0 = pkg.addFirmware("fw0.bin", 100, 10);
    Watcher watcher(pkg, 20000);
    testsupport::TempDir out;
    std::vector<std::string> env = pkg.baseEnv();
    // The connect delay keeps the first program busy, and so holding the lock, while the second
    // starts. Without it the first could be done before the second asks for the lock.
    for (const auto& e : recorderEnv({ "PRNUSB_CONNECT_DELAY_MS=4000" }))
        env.push_back(e);
    // Started without a window, so its progress goes to nobody; the watcher is here only to see
    // the message that the second start sends.
    testsupport::ChildProcess first({ (pkg.dir() / "prnflash").string(), "/u", kPrinter }, env,
                                    (out / "out").string(), (out / "err").string());
    // The first holds the lock once it is inside the connect.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return testsupport::readFile(record / "calls.log").empty() == false; },
                               std::chrono::seconds(10)));
    const auto second = pkg.run({ "/u", kPrinter }, recorderEnv());
    EXPECT_EQ(second.status, shellCode(-5));
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            // The name contains the VID and PID that usbConfig writes, 04F9 and 0001. Changing
            // them there without changing this string makes the wait fail.
            for (const auto& line : watcher.lines())
                if (line.find(" 0 0 XX_FWDL_04F9_0001") != std::string::npos)
                    return true;
            return false;
        },
        std::chrono::seconds(5)))
        << "the running instance's family is woken by the registered message";
    // The first run must finish normally: being woken must neither stop nor restart its transfer.
    EXPECT_EQ(first.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(stream(), f0 + kTrailerLast) << "the second start sent nothing";
    // Another family runs side by side.
}

} // namespace
