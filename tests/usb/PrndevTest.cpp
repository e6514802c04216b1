// libprndev.so against simulated printers through the real libusb.
#include "UsbTestKit.h"
#include "prnsim/Digest.h"
#include "prnusbsim/UsbSimulator.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <libusb.h>
#include <prnnet/prnnet.h>
#include <thread>
#include <usb/prndev.h>

using namespace usbtest;
using namespace std::chrono_literals;

namespace {

// Holds a copy of the ID text, so a test can look at it after the callback has returned.
struct Found
{
    std::string deviceId;
    unsigned short deviceNumber;
};
// The enumeration callback takes no context: the tests collect here.
std::vector<Found> g_found;

// A null ID is stored as "", since building a std::string from a null pointer is undefined. The
// rows with two printers show that enumeration goes on after a return of 1.
int collect(const char* deviceId, unsigned short deviceNumber)
{
    g_found.push_back({ deviceId ? deviceId : "", deviceNumber });
    return 1;
}

// Entry points are looked up by name at run time. The library member has to stay first: members
// are initialised in declaration order, and each lookup below uses it.
struct Prndev
{
    Library lib { "libprndev.so" };
    PFN_DUEnumPrinterEx enumEx = lib.get<PFN_DUEnumPrinterEx>("DUEnumPrinterEx");
    PFN_DUEnumPrinter enumAll = lib.get<PFN_DUEnumPrinter>("DUEnumPrinter");
    PFN_DUGetDeviceID deviceId = lib.get<PFN_DUGetDeviceID>("DUGetDeviceID");
    PFN_DUGetDevicePath devicePath = lib.get<PFN_DUGetDevicePath>("DUGetDevicePath");
    PFN_DUOpenConnection open = lib.get<PFN_DUOpenConnection>("DUOpenConnection");
    PFN_DUWriteData write = lib.get<PFN_DUWriteData>("DUWriteData");
    PFN_DUReadData read = lib.get<PFN_DUReadData>("DUReadData");
    PFN_DUCloseConnection close = lib.get<PFN_DUCloseConnection>("DUCloseConnection");

    // Passes on the library's own result, where 0 means success. The device ID call works the
    // other way round and returns nonzero when it succeeds.
    int writeAll(const std::vector<uint8_t>& data, unsigned short n) const
    {
        return write(data.data(), static_cast<int>(data.size()), 0, n);
    }
};

// Device numbers carry the bus in the high byte and the address in the low one: 1 * 256 + 2 = 258.
constexpr unsigned short kFirst = 1 * 256 + 2; // bus 1, address 2
constexpr unsigned short kVid = 0x1209;
constexpr unsigned short kPid = 0x0001;

const std::vector<uint8_t> kInfo(prnusbsim::kInfoQuery, prnusbsim::kInfoQuery + prnusbsim::kQuerySize);
const std::vector<uint8_t> kName(prnusbsim::kNameQuery, prnusbsim::kNameQuery + prnusbsim::kQuerySize);

// Reads up to the first NUL, so the offset must lie inside the reply and a NUL must follow the
// text.
std::string textAt(const std::vector<uint8_t>& reply, std::size_t offset)
{
    return std::string(reinterpret_cast<const char*>(reply.data() + offset));
}

class PrndevTest : public ::testing::Test
{
protected:
    // The fixture object, and with it the library, is built before this runs. The list of finds is
    // global and would otherwise still hold those of an earlier test.
    void SetUp() override
    {
        USBTEST_REQUIRE_PRELOAD();
        g_found.clear();
    }
    Prndev dev;
};

} // namespace

TEST_F(PrndevTest, EnumeratesMatchingPrintersWithTheirDeviceIdAndNumber)
{
    // Printers without a set address get consecutive ones on bus 1, starting at 2 in list order.
    // That puts this one, second in its rows, at kFirst + 1.
    auto other = printer("other", "MV-9000");
    auto foreign = printer("foreign");
    foreign.vendorId = 0x1234; // another vendor's printer is never listed
    auto second = printer("second");
    // An explicit bus and address check both halves of the number: 2 * 256 + 7 = 519.
    second.bus = 2;
    second.address = 7;
    struct Case
    {
        std::vector<prnusbsim::UsbPrinterSettings> printers;
        std::string models; // multi-string without the closing NUL
        std::vector<unsigned short> expected;
    };
    // The lengths are given because a string built from a plain literal would stop at the first
    // NUL: 8 is "MV-5100" with its NUL, and 13 adds the five bytes of "MV-1". In the last row "MV"
    // is a prefix of both models and must select neither.
    const std::vector<Case> cases {
        { {}, "", {} },
        { { printer("one") }, "", { kFirst } },
        { { printer("one") }, std::string("MV-5100\0", 8), { kFirst } },
        { { printer("one"), second }, "", { kFirst, 2 * 256 + 7 } },
        { { printer("one"), other, foreign }, std::string("MV-9000\0", 8), { kFirst + 1 } },
        { { printer("one"), other }, std::string("MV-1\0MV-5100\0", 13), { kFirst } },
        { { printer("one"), other }, std::string("MV\0", 3), {} },
    };
    for (const auto& c : cases) {
        // Built inside the loop, so each row starts with its own set of printers and drops it
        // before the next.
        SimulatedPrinters sim(c.printers);
        g_found.clear();
        // Adds the NUL that closes the multi-string; an empty model list becomes one that begins
        // with an empty entry.
        const std::string list = c.models + std::string(1, '\0');
        const int n = dev.enumEx(kVid, kPid, list.c_str(), collect);
        std::vector<unsigned short> numbers;
        for (const auto& f : g_found) {
            numbers.push_back(f.deviceNumber);
            EXPECT_NE(f.deviceId.find("STS:"), std::string::npos) << f.deviceId;
        }
        // Comparing whole vectors checks the order of the callbacks as well as the numbers.
        EXPECT_EQ(numbers, c.expected) << c.printers.size() << " printers, list " << c.models;
        EXPECT_EQ(n, static_cast<int>(c.expected.size()));
    }
}

TEST_F(PrndevTest, DeviceIdCarriesTheCurrentStatusAndPathNamesTheNode)
{
    auto p = printer("one");
    // The three values differ from one another, so a decoder that swapped fields would be noticed.
    p.printer.state = 3;
    p.printer.errorClass = 2;
    p.printer.errorCode = 41;
    SimulatedPrinters sim({ p });

    ASSERT_EQ(dev.enumAll(kVid, kPid, collect), 1);
    ASSERT_EQ(g_found.size(), 1u);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(g_found[0].deviceId.rfind("MFG:Morvath;MDL:MV-5100;STS:", 0), 0u) << g_found[0].deviceId;

    char id[512];
    ASSERT_NE(dev.deviceId(id, kFirst), 0);
    PRINTER_STATUS status {};
    ASSERT_EQ(DecodeStatusFromDeviceID(id, &status), 1);
    EXPECT_EQ(status.printer_state, 3);
    EXPECT_EQ(status.error_class, 2);
    EXPECT_EQ(status.error_code, 41);

    char path[260];
    dev.devicePath(path, kFirst);
    // Bus and address are decimal and padded to three digits each.
    EXPECT_STREQ(path, "/dev/bus/usb/001/002");

    // Nothing at that number: failures, empty outputs.
    EXPECT_EQ(dev.deviceId(id, kFirst + 5), 0);
    // Both buffers still hold the first printer's answers, so a failing call that left them
    // untouched would not pass.
    EXPECT_STREQ(id, "");
    EXPECT_EQ(dev.devicePath(path, kFirst + 5), 0);
    EXPECT_STREQ(path, "");
}

TEST_F(PrndevTest, QueriesAnswerOnTheChannelAndFirmwareIsTakenApart)
{
    auto p = printer("one");
    p.serial = "QX123456";
    p.usbName = "Front desk";
    p.printer.fwVersion = "01.02.03";
    p.printer.variant = "JP01";
    SimulatedPrinters sim({ p });

    ASSERT_EQ(dev.open(kFirst), 0);
    // A second open of the same printer in this process is refused.
    EXPECT_NE(dev.open(kFirst), 0);

    // A query goes out as ordinary channel data and its answer comes back through a read of the
    // full reply size. The texts sit at fixed offsets in that reply.
    ASSERT_EQ(dev.writeAll(kInfo, kFirst), 0);
    std::vector<uint8_t> info(prnusbsim::kInfoReplySize);
    ASSERT_EQ(dev.read(info.data(), static_cast<int>(info.size()), 3000, kFirst), 0);
    EXPECT_EQ(info[1], 0);
    EXPECT_EQ(textAt(info, 44), "QX123456");
    EXPECT_EQ(textAt(info, 204), "01.02.03");
    EXPECT_EQ(textAt(info, 268), "JP01");

    ASSERT_EQ(dev.writeAll(kName, kFirst), 0);
    std::vector<uint8_t> name(prnusbsim::kNameReplySize);
    ASSERT_EQ(dev.read(name.data(), static_cast<int>(name.size()), 3000, kFirst), 0);
    EXPECT_EQ(name[1], 0);
    EXPECT_EQ(textAt(name, 12), "Front desk");

    // Nothing asked, nothing to read: the read ends with its time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(dev.read(name.data(), static_cast<int>(name.size()), 200, kFirst), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 50 ms of slack under the 200 ms asked for, and the upper one catches
    // a read that far overstays its time-out.
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 5s);

    // The device ID stays readable while this process holds the channel.
    char id[512];
    EXPECT_NE(dev.deviceId(id, kFirst), 0);

    // 300000 bytes make 73 full blocks of 4096 and a last one of 992, which is why the end of each
    // block is capped at the image size.
    const auto image = firmwareImage(300'000, 5);
    for (std::size_t at = 0; at < image.size(); at += 4096) {
        const std::vector<uint8_t> block(
            image.begin() + static_cast<std::ptrdiff_t>(at),
            image.begin() + static_cast<std::ptrdiff_t>(std::min(at + 4096, image.size())));
        ASSERT_EQ(dev.writeAll(block, kFirst), 0) << "block at " << at;
    }
    // These four bytes end the file. The log reports them as the trailer and leaves them out of
    // the file's size and digest.
    ASSERT_EQ(dev.writeAll({ 0, 0, 0, 0 }, kFirst), 0);
    EXPECT_EQ(dev.close(kFirst), 0);
    // The first close gave up the channel, so the number has nothing left to close.
    EXPECT_NE(dev.close(kFirst), 0);

    const std::string log = sim.log("one");
    EXPECT_NE(log.find("query info status=0"), std::string::npos) << log;
    EXPECT_NE(log.find("query name status=0"), std::string::npos) << log;
    EXPECT_NE(log.find("file 0 bytes=300000 sha256=" + prnsim::sha256Hex(image) + " trailer=00000000"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("update start state=199 version=01.02.04"), std::string::npos) << log;
    // The total is the image plus the trailer, 300000 + 4. The two queries sent earlier on this
    // channel are not counted.
    EXPECT_NE(log.find("close 1 bytes=300004"), std::string::npos) << log;
    EXPECT_EQ(testsupport::readFile(sim.out() / "one" / "files" / "0.bin"),
              std::string(image.begin(), image.end()));

    // The kernel's driver is back: another channel opens, and the printer
    // finishes its update.
    ASSERT_EQ(dev.open(kFirst), 0);
    EXPECT_EQ(dev.close(kFirst), 0);
    // The update ends some time after the channel closes, so the log is read again until the line
    // appears or five seconds pass.
    EXPECT_TRUE(
        testsupport::waitUntil([&] { return sim.log("one").find("update done") != std::string::npos; }, 5s));
}

TEST_F(PrndevTest, QueryFaultsShowInTheReplies)
{
    auto p = printer("one");
    // These faults alter what the reply says and not the transfer, so the write and the read below
    // still return 0.
    p.faults.queryStatus = true;
    p.faults.fwControl = true;
    p.faults.longSerial = true;
    SimulatedPrinters sim({ p });
    ASSERT_EQ(dev.open(kFirst), 0);
    ASSERT_EQ(dev.writeAll(kInfo, kFirst), 0);
    std::vector<uint8_t> info(prnusbsim::kInfoReplySize);
    ASSERT_EQ(dev.read(info.data(), static_cast<int>(info.size()), 3000, kFirst), 0);
    EXPECT_EQ(info[1], 1);
    // With the long serial the text from offset 44 runs to 32 characters before its NUL.
    EXPECT_EQ(textAt(info, 44).size(), 32u);
    // The control character follows the version directly and must come through unchanged.
    EXPECT_EQ(textAt(info, 204), "01.02.03\a");
    dev.close(kFirst);
}

TEST_F(PrndevTest, ChannelThatDoesNotOpen)
{
    auto p = printer("one");
    p.faults.noClaim = true;
    SimulatedPrinters sim({ p });
    EXPECT_NE(dev.open(kFirst), 0);
    const std::vector<uint8_t> data(16, 1);
    // A refused open must leave no channel behind, so a write and a close on the same number fail
    // too.
    EXPECT_NE(dev.writeAll(data, kFirst), 0);
    EXPECT_NE(dev.close(kFirst), 0);
    EXPECT_NE(dev.open(kFirst + 1), 0); // nothing there
}

TEST_F(PrndevTest, ChannelHeldByAnotherOpenerIsBusy)
{
    SimulatedPrinters sim({ printer("one") });
    // Another opener of the device node: what another process would be.
    libusb_context* ctx = nullptr;
    // A context of its own keeps this handle apart from the ones the library opens.
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, kVid, kPid);
    ASSERT_NE(h, nullptr);
    // The detach has to come first, because an interface can't be claimed while a kernel driver is
    // bound to it.
    ASSERT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_NE(dev.open(kFirst), 0);
    char id[512];
    // Unlike a channel held by this library, a claim by another opener blocks the device ID as
    // well.
    EXPECT_EQ(dev.deviceId(id, kFirst), 0);
    // Teardown runs in the reverse order of setup: the interface, the handle, then the context
    // that the handle belongs to.
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    // The test never binds the kernel driver again itself, so this open has to succeed once the
    // claim is gone, without help from here.
    EXPECT_EQ(dev.open(kFirst), 0);
    EXPECT_EQ(dev.close(kFirst), 0);
}

TEST_F(PrndevTest, WriteThatFailsAfterSomeBytes)
{
    auto p = printer("one");
    p.faults.writeFailAfter = 10000;
    SimulatedPrinters sim({ p });
    ASSERT_EQ(dev.open(kFirst), 0);
    // Two blocks make 8192 bytes. The third would reach 12288, so it gets 10000 - 8192 = 1808
    // bytes out and fails.
    const std::vector<uint8_t> block(4096, 0x55);
    EXPECT_EQ(dev.writeAll(block, kFirst), 0);
    EXPECT_EQ(dev.writeAll(block, kFirst), 0);
    EXPECT_NE(dev.writeAll(block, kFirst), 0); // crosses 10000
    // The failure lasts: a later block is refused too, and the logged total stays at 10000.
    EXPECT_NE(dev.writeAll(block, kFirst), 0);
    EXPECT_EQ(dev.close(kFirst), 0);
    EXPECT_NE(sim.log("one").find("close 1 bytes=10000"), std::string::npos) << sim.log("one");
}

TEST_F(PrndevTest, UnplugDuringTheTransfer)
{
    auto p = printer("one");
    p.faults.unplugAfter = 20000;
    SimulatedPrinters sim({ p });
    ASSERT_EQ(dev.open(kFirst), 0);
    const std::vector<uint8_t> block(4096, 0x55);
    int failedAt = -1;
    // Four blocks make 16384 bytes and the fifth would reach 20480, past the 20000 limit, so index
    // 4 fails. The cap of ten blocks ends the loop even if the fault never fires.
    for (int i = 0; i < 10 && failedAt < 0; ++i) {
        if (dev.writeAll(block, kFirst) != 0)
            failedAt = i;
    }
    EXPECT_EQ(failedAt, 4);
    // The channel is still open on the library's side, but with the printer gone writes and reads
    // must both fail.
    EXPECT_NE(dev.writeAll(block, kFirst), 0);
    std::vector<uint8_t> reply(44);
    EXPECT_NE(dev.read(reply.data(), 44, 100, kFirst), 0);
    dev.close(kFirst);
    // Polled, because the printer's disappearance need not show in the list at once.
    EXPECT_TRUE(testsupport::waitUntil([&] { return dev.enumAll(kVid, kPid, collect) == 0; }, 5s));
    EXPECT_NE(sim.log("one").find("close 1 bytes=20000 fault=unplug"), std::string::npos) << sim.log("one");
    EXPECT_NE(dev.open(kFirst), 0);

    // Plugged in again, the printer is there again.
    sim.sim().plugIn("one");
    EXPECT_TRUE(testsupport::waitUntil([&] { return dev.enumAll(kVid, kPid, collect) == 1; }, 5s));
}

TEST_F(PrndevTest, UnplugWakesAWaitingRead)
{
    SimulatedPrinters sim({ printer("one") });
    ASSERT_EQ(dev.open(kFirst), 0);
    // The capture is evaluated here, on the thread that will do the read; calling gettid inside
    // the body would give the id of the new thread. The thread is declared after the simulator, so
    // it is joined before the simulator goes away.
    std::jthread unplug([&, reader = ::gettid()] {
        // Unplugged while the read waits for the printer.
        testsupport::waitUntil([&] { return testsupport::threadSleeping(reader); }, 5s);
        sim.sim().unplug("one");
    });
    std::vector<uint8_t> reply(44);
    const auto start = std::chrono::steady_clock::now();
    // The read may wait 20 s but has to be back within 10, so one that merely ran into its own
    // time-out would fail the check below.
    EXPECT_NE(dev.read(reply.data(), 44, 20000, kFirst), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    dev.close(kFirst);
}

TEST_F(PrndevTest, DownloadErrorAfterFileShowsInTheStatus)
{
    auto p = printer("one");
    prnsim::addFaults(p.printer.faults, "dlerror=1");
    SimulatedPrinters sim({ p });
    ASSERT_EQ(dev.open(kFirst), 0);
    auto stream = firmwareImage(5000, 1);
    // Image and trailer go out in a single write of 5004 bytes, so the end of the file must be
    // found inside a block.
    stream.insert(stream.end(), { 0xAA, 0x55, 0x55, 0xAA });
    ASSERT_EQ(dev.writeAll(stream, kFirst), 0);
    char id[512];
    // Read before the close: the error has to show while the channel is still open.
    ASSERT_NE(dev.deviceId(id, kFirst), 0);
    PRINTER_STATUS status {};
    ASSERT_EQ(DecodeStatusFromDeviceID(id, &status), 1);
    EXPECT_EQ(status.error_class, 1);
    EXPECT_EQ(status.error_code, 30);
    dev.close(kFirst);
    EXPECT_NE(sim.log("one").find("dlerror file 0 error-class=1 error-code=30"), std::string::npos);
}

TEST_F(PrndevTest, PrinterDriverIsDetachedForTheChannelAndComesBack)
{
    SimulatedPrinters sim({ printer("one") });
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    // This handle claims nothing, so it doesn't stand in the way of the library's open. It just
    // watches the driver go from bound (1) to detached (0) and back.
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, kVid, kPid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
    ASSERT_EQ(dev.open(kFirst), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    EXPECT_EQ(dev.close(kFirst), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
    // Reading the device ID outside a channel leaves the driver bound too.
    char id[512];
    EXPECT_NE(dev.deviceId(id, kFirst), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
    libusb_close(h);
    libusb_exit(ctx);
}

// The USB list polls while the transfer thread streams to the same printer.
TEST_F(PrndevTest, EnumerationWhileTheChannelStreams)
{
    SimulatedPrinters sim({ printer("one") });
    ASSERT_EQ(dev.open(kFirst), 0);
    std::atomic<bool> writing { true };
    // The writer only counts its failures; the test thread judges them after the join.
    std::atomic<int> failedWrites { 0 };
    // 256 blocks of 4096 bytes give the 1048576 expected in the log.
    std::jthread writer([&] {
        const std::vector<uint8_t> block(4096, 0x33);
        for (int i = 0; i < 256; ++i) {
            if (dev.writeAll(block, kFirst) != 0)
                ++failedWrites;
        }
        writing = false;
    });
    int polls = 0;
    int seen = 0;
    // Ends with the writer or after 500 polls, whichever comes first, so blocks may still be going
    // out when the loop is left.
    while (writing && polls < 500) {
        g_found.clear();
        // Each poll should add exactly 1, which is why the sum is compared with the number of
        // polls.
        seen += dev.enumAll(kVid, kPid, collect);
        ++polls;
    }
    // Closing before the join could cut off blocks still being written and make them count as
    // failures.
    writer.join();
    EXPECT_EQ(failedWrites, 0);
    EXPECT_EQ(seen, polls) << "the printer must stay listed while its channel is open";
    EXPECT_EQ(dev.close(kFirst), 0);
    EXPECT_NE(sim.log("one").find("close 1 bytes=1048576"), std::string::npos) << sim.log("one");
}
