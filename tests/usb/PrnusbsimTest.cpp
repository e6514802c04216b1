// The prnusbsim program as other tests and the demonstration use it: around a
// program (umockdev-wrapper prnusbsim ... -- program), or serving on its own
// with a ready file and signals. lsusb is the independent client; only what
// the simulated device itself gives is compared (its numbers and its string
// descriptors, read with libusb by lsusb -v), never the names lsusb looks up
// in the machine's hardware database, which udev's hwdb changes.
#include "TestSupport.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The simulator runs under umockdev's preload; in a sanitizer build its
// runtime then does not come first, which needs saying.
const std::string kWrapper = PRNFLASH_SOURCE_DIR "/tests/usb/with-umockdev.sh";
const std::string kLsusb = "/usr/bin/lsusb";

std::string prnusbsim()
{
    return testsupport::binDir() + "/prnusbsim";
}

bool haveTools()
{
    return fs::exists("/usr/bin/umockdev-wrapper") && fs::exists(kLsusb);
}

struct UsbDevice
{
    std::string id; // vvvv:pppp
    std::string manufacturer; // the iManufacturer string descriptor
    std::string product; // the iProduct string descriptor
    bool operator==(const UsbDevice&) const = default;
};

std::ostream& operator<<(std::ostream& out, const UsbDevice& d)
{
    return out << d.id << " \"" << d.manufacturer << "\" \"" << d.product << '"';
}

// "BBB:DDD" -> the device, from lsusb -v: the header line's numbers and the
// string descriptors' texts ("  iProduct   2 MV-5100"). The header's names are
// the host database's and are skipped.
std::map<std::string, UsbDevice> usbDevices(const std::string& verbose)
{
    std::map<std::string, UsbDevice> devices;
    UsbDevice* current = nullptr;
    std::istringstream in(verbose);
    for (std::string line; std::getline(in, line);) {
        char bus[4] {};
        char device[4] {};
        char id[10] {};
        if (std::sscanf(line.c_str(), "Bus %3[0-9] Device %3[0-9]: ID %9[0-9a-f:]", bus, device, id) == 3) {
            current = &devices[std::string(bus) + ":" + device];
            current->id = id;
            continue;
        }
        std::istringstream words(line);
        std::string key;
        int index = 0;
        if (!current || !(words >> key >> index) || (key != "iManufacturer" && key != "iProduct"))
            continue;
        std::string text;
        std::getline(words >> std::ws, text);
        (key == "iManufacturer" ? current->manufacturer : current->product) = text;
    }
    return devices;
}

} // namespace

TEST(Prnusbsim, RunsAProgramWithThePrintersAndReturnsItsExitCode)
{
    if (!haveTools())
        GTEST_SKIP() << "umockdev-wrapper or lsusb missing";
    testsupport::TempDir dir;
    testsupport::writeFile(
        dir / "printers.ini",
        "[printer front]\nserial = QF1\n\n[printer back]\nmodel = MV-9000\nbus = 3\naddress = 9\n"
        "vid = 0x1209\npid = 00a1\nusb-fault = write-fail=4096\n");
    const auto r
        = testsupport::runProgram({ kWrapper, prnusbsim(), "--config", (dir / "printers.ini").string(),
                                    "--out", (dir / "out").string(), "--", kLsusb, "-v" },
                                  60s);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto devices = usbDevices(r.out);
    const std::map<std::string, UsbDevice> printers { { "001:002", { "1209:0001", "Morvath", "MV-5100" } },
                                                      { "003:009", { "1209:00a1", "Morvath", "MV-9000" } } };
    for (const auto& [where, printer] : printers) {
        ASSERT_TRUE(devices.count(where)) << where << " not listed:\n" << r.out;
        EXPECT_EQ(devices.at(where), printer) << where;
    }
    EXPECT_TRUE(fs::exists(dir / "out/front/received.log"));

    const auto failing = testsupport::runProgram(
        { kWrapper, prnusbsim(), "--out", (dir / "out").string(), "--", "/bin/sh", "-c", "exit 7" }, 60s);
    EXPECT_EQ(failing.status, 7) << failing.err;

    const auto bad
        = testsupport::runProgram({ kWrapper, prnusbsim(), "--usb-fault", "melt", "--", "/bin/true" }, 60s);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown usb fault"), std::string::npos) << bad.err;

    const auto noPreload = testsupport::runProgram({ prnusbsim(), "--", "/bin/true" }, 60s);
    EXPECT_EQ(noPreload.status, 2);
    EXPECT_NE(noPreload.err.find("umockdev-wrapper"), std::string::npos) << noPreload.err;
}

TEST(Prnusbsim, ServesOnItsOwnAndUnplugsOnASignal)
{
    if (!haveTools())
        GTEST_SKIP() << "umockdev-wrapper or lsusb missing";
    testsupport::TempDir dir;
    const auto ready = dir / "ready";
    testsupport::writeFile(dir / "p.ini", "[printer printer]\nstate = 0\n");
    testsupport::ChildProcess sim({ kWrapper, prnusbsim(), "--out", (dir / "out").string(), "--ready-file",
                                    ready.string(), "--serial", "Q77", "--config", (dir / "p.ini").string() },
                                  {}, (dir / "sim.out").string(), (dir / "sim.err").string());
    ASSERT_TRUE(testsupport::waitUntil([&] { return fs::exists(ready); }, 30s));
    const std::string text = testsupport::readFile(ready);
    ASSERT_EQ(text.rfind("root ", 0), 0u) << text;
    const std::string root = text.substr(5, text.find('\n') - 5);
    EXPECT_NE(text.find("printer 1 2 /dev/bus/usb/001/002 Q77"), std::string::npos) << text;

    const std::vector<std::string> env { "UMOCKDEV_DIR=" + root, "LD_PRELOAD=libumockdev-preload.so.0" };
    auto listed = [&] {
        const auto devices
            = usbDevices(testsupport::runProgram({ kLsusb, "-v", "-d", "1209:0001" }, 30s, env).out);
        return devices.count("001:002") && devices.at("001:002").product == "MV-5100";
    };
    EXPECT_TRUE(listed());
    kill(sim.pid(), SIGUSR1);
    EXPECT_TRUE(testsupport::waitUntil([&] { return !listed(); }, 10s));
    kill(sim.pid(), SIGUSR2);
    EXPECT_TRUE(testsupport::waitUntil(listed, 10s));

    // The file's changed values reach the running printer.
    testsupport::writeFile(dir / "p.ini", "[printer printer]\nstate = 5\nusb-fault = no-claim\n");
    kill(sim.pid(), SIGHUP);
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
            return testsupport::readFile(dir / "out/printer/received.log")
                       .find("reload state,usb-fault state=5 fault=none usb-fault=no-claim")
                != std::string::npos;
        },
        10s))
        << testsupport::readFile(dir / "out/printer/received.log");

    kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.wait(30s), 0);
    EXPECT_FALSE(fs::exists(root)) << "the test bed's folder stays behind";
    const std::string log = testsupport::readFile(dir / "out/printer/received.log");
    EXPECT_NE(log.find("unplugged\nplugged in\n"), std::string::npos) << log;
}
