// libprnusb.so: print queues of a private CUPS scheduler whose usb: device
// URIs name simulated printers, reached through the real libusb.
#include "PrivateCups.h"
#include "UsbTestKit.h"
#include "prnsim/Digest.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <usb/prnusb.h>

using namespace usbtest;
using namespace std::chrono_literals;

namespace {

// Itanium mangling of int DecodeStatusFromDeviceID(const char*, PRINTER_STATUS*).
constexpr const char* kDecodeSymbol = "_Z24DecodeStatusFromDeviceIDPKcP14PRINTER_STATUS";

// The library is loaded by the first member, which the lookups after it depend on. The decoder is
// exported as a C++ function, so it is looked up by its mangled name.
struct Prnusb
{
    Library lib { "libprnusb.so" };
    PFN_USBConnectByPrinterName connect = lib.get<PFN_USBConnectByPrinterName>("USBConnectByPrinterName");
    PFN_USBWrite write = lib.get<PFN_USBWrite>("USBWrite");
    PFN_USBDisconnect disconnect = lib.get<PFN_USBDisconnect>("USBDisconnect");
    PFN_USBReadStatus readStatus = lib.get<PFN_USBReadStatus>("USBReadStatus");
    PFN_USBGetSymbolicNameByPortEx symbolicName
        = lib.get<PFN_USBGetSymbolicNameByPortEx>("USBGetSymbolicNameByPortEx");
    PFN_DecodeStatusFromDeviceID decode = lib.get<PFN_DecodeStatusFromDeviceID>(kDecodeSymbol);
};

// Widens char by char, which is right for ASCII text only.
std::u16string wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// One scheduler for the suite: the client library keeps the server it first
// used for the rest of the process.
class PrnusbTest : public ::testing::Test
{
protected:
    // Runs once before the first test. If it returns early the pointer stays null, and SetUp turns
    // that into a skip for each test.
    static void SetUpTestSuite()
    {
        if (!prnusbsim::UsbSimulator::preloadActive() || !testsupport::PrivateCups::available())
            return;
        auto cups = std::make_unique<testsupport::PrivateCups>();
        // The serial belongs to the second simulated printer, so this queue must pass over the
        // first one, which has the same model.
        cups->addQueue("Front", "usb://Morvath/MV-5100?serial=SIM00002");
        cups->addQueue("ByModel", "usb://Morvath/MV-9000");
        cups->addQueue("Absent", "usb://Morvath/MV-5100?serial=NOPE");
        cups->addQueue("Network", "socket://127.0.0.1:9");
        cups->addQueueWithModel("Driven", "usb://Morvath/MV-5100?serial=SIM00001",
                                "Quillar K480nf Color MFP");
        // Set before a fixture object exists, and so before the library under test can make its
        // first request.
        setenv("CUPS_SERVER", cups->server().c_str(), 1);
        // Ownership moves to the static pointer, because the scheduler has to outlive this
        // function; the suite's teardown deletes it.
        s_cups = cups.release();
    }
    static void TearDownTestSuite()
    {
        delete s_cups;
        s_cups = nullptr;
    }
    void SetUp() override
    {
        USBTEST_REQUIRE_PRELOAD();
        if (!s_cups)
            GTEST_SKIP() << "cupsd is not installed";
    }

    // Two printers of one model told apart by serial number, and a third model.
    static std::vector<prnusbsim::UsbPrinterSettings> printers()
    {
        // List order sets the addresses: a is 001/002, b is 001/003 and c is 001/004. Only b gets
        // a status of its own, so an answer taken from its twin a would show.
        auto a = printer("a");
        auto b = printer("b");
        b.printer.state = 4;
        b.printer.errorClass = 3;
        b.printer.errorCode = 17;
        auto c = printer("c", "MV-9000");
        return { a, b, c };
    }

    static testsupport::PrivateCups* s_cups;
    Prnusb usb;
};

testsupport::PrivateCups* PrnusbTest::s_cups = nullptr;

} // namespace

TEST_F(PrnusbTest, QueueNamesItsPrinterBySerialAndTheStreamArrivesThere)
{
    SimulatedPrinters sim(printers());
    const PRNUSB_HANDLE h = usb.connect(u"Front");
    ASSERT_NE(h, 0);
    const auto image = firmwareImage(100'000, 9);
    for (std::size_t at = 0; at < image.size(); at += 4096) {
        // 100000 bytes make 24 full blocks and a last one of 1696. Success is the number of bytes
        // written here, not 0 as in libprndev.
        const int n = static_cast<int>(std::min<std::size_t>(4096, image.size() - at));
        ASSERT_EQ(usb.write(h, image.data() + at, n), n);
    }
    const unsigned char last[4] = { 0, 0, 0, 0 };
    ASSERT_EQ(usb.write(h, last, 4), 4);
    EXPECT_EQ(usb.disconnect(h), 1);
    // A handle that was given back yields 0 on a second disconnect and -1 on a write, which sets
    // it apart from a live channel that sent nothing.
    EXPECT_EQ(usb.disconnect(h), 0);
    EXPECT_EQ(usb.write(h, last, 4), -1);

    EXPECT_NE(
        sim.log("b").find("file 0 bytes=100000 sha256=" + prnsim::sha256Hex(image) + " trailer=00000000"),
        std::string::npos)
        << sim.log("b");
    // The twin of the same model must have received no file.
    EXPECT_EQ(sim.log("a").find("file"), std::string::npos) << sim.log("a");
}

TEST_F(PrnusbTest, QueueWithADriverKeepsItsDeviceUri)
{
    // Confirms first that the scheduler really gave this queue a driver, as the connect below
    // would prove little without one.
    const std::string options = s_cups->queueOptions("Driven");
    EXPECT_NE(options.find("printer-make-and-model='Quillar K480nf Color MFP'"), std::string::npos)
        << options;
    SimulatedPrinters sim(printers());
    const PRNUSB_HANDLE h = usb.connect(u"Driven");
    EXPECT_NE(h, 0);
    usb.disconnect(h);
}

TEST_F(PrnusbTest, QueueWithoutSerialNamesItsPrinterByMakeAndModel)
{
    SimulatedPrinters sim(printers());
    const PRNUSB_HANDLE h = usb.connect(u"ByModel");
    ASSERT_NE(h, 0);
    const unsigned char data[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    EXPECT_EQ(usb.write(h, data, 8), 8);
    usb.disconnect(h);
    // Only c is an MV-9000, so the make and model alone must lead to address 4.
    EXPECT_NE(sim.log("c").find("open 1 peer=usb:001/004"), std::string::npos) << sim.log("c");
}

TEST_F(PrnusbTest, QueuesThatNameNoAttachedPrinterFail)
{
    SimulatedPrinters sim(printers());
    // In turn: a serial no printer has, a URI that isn't usb:, an unknown queue and an empty name.
    // Zero is the failed handle.
    for (const char16_t* name : { u"Absent", u"Network", u"NoSuchQueue", u"" })
        EXPECT_EQ(usb.connect(name), 0) << std::string(name, name + std::char_traits<char16_t>::length(name));
    EXPECT_EQ(usb.connect(nullptr), 0);
    PRINTER_STATUS status {};
    EXPECT_EQ(usb.readStatus(u"Absent", &status), 0);
    // Front's printer is attached, so the null pointer alone must cause this failure.
    EXPECT_EQ(usb.readStatus(u"Front", nullptr), 0);
}

TEST_F(PrnusbTest, StatusOfTheQueuesPrinter)
{
    SimulatedPrinters sim(printers());
    PRINTER_STATUS status {};
    ASSERT_EQ(usb.readStatus(u"Front", &status), 1);
    EXPECT_EQ(status.printer_state, 4);
    EXPECT_EQ(status.error_class, 3);
    EXPECT_EQ(status.error_code, 17);
    // Also while this library holds the printer's channel.
    const PRNUSB_HANDLE h = usb.connect(u"Front");
    ASSERT_NE(h, 0);
    // Cleared so that the second read has to deliver the code again.
    status = {};
    EXPECT_EQ(usb.readStatus(u"Front", &status), 1);
    EXPECT_EQ(status.error_code, 17);
    usb.disconnect(h);
}

TEST_F(PrnusbTest, SymbolicNameOfAPortIsTheDevicePath)
{
    SimulatedPrinters sim(printers());
    struct Case
    {
        std::string port;
        int size;
        std::string expected; // empty: fails
    };
    // The path has 20 characters and needs 21 units with its NUL, so a size of 20 fails. The
    // second row checks that the scheme ignores case and that %2D is decoded to a hyphen.
    const std::vector<Case> cases {
        { "usb://Morvath/MV-5100?serial=SIM00002", 260, "/dev/bus/usb/001/003" },
        { "USB://Morvath/MV%2D9000", 260, "/dev/bus/usb/001/004" },
        { "usb://Morvath/MV-5100?serial=SIM00001&interface=0", 260, "/dev/bus/usb/001/002" },
        { "usb://Morvath/MV-5100?serial=SIM00001", 20, "" }, // no room for the NUL
        { "usb://Morvath/MV-5100?serial=NOPE", 260, "" },
        { "USB001", 260, "" },
        { "socket://127.0.0.1:9", 260, "" },
    };
    for (const auto& c : cases) {
        char16_t buffer[260];
        const std::u16string port = wide(c.port);
        // The size counts char16_t units, not bytes; the buffer has room for 260.
        const int r = usb.symbolicName(port.c_str(), 0, 0, buffer, c.size);
        EXPECT_EQ(r != 0, !c.expected.empty()) << c.port;
        // The buffer is never initialised, so it is compared only after a success.
        if (r) {
            EXPECT_EQ(std::u16string(buffer), wide(c.expected)) << c.port;
        }
    }
}

TEST_F(PrnusbTest, SymbolicNameWhileAnotherHolderHasTheChannel)
{
    SimulatedPrinters sim(printers());
    // libprndev's channel in the same process: the port lookup must not need it.
    Library dev("libprndev.so");
    // The lookup can't check these signatures, so they must agree with the functions the library
    // exports.
    auto open = dev.get<int (*)(unsigned short)>("DUOpenConnection");
    auto close = dev.get<int (*)(unsigned short)>("DUCloseConnection");
    // 259 is b, the printer behind Front; it must be held before the lookup and the connect are
    // tried.
    ASSERT_EQ(open(1 * 256 + 3), 0);
    char16_t buffer[260];
    EXPECT_NE(usb.symbolicName(u"usb://Morvath/MV-5100?serial=SIM00002", 0, 0, buffer, 260), 0);
    EXPECT_EQ(std::u16string(buffer), u"/dev/bus/usb/001/003");
    // Its channel is taken, though.
    EXPECT_EQ(usb.connect(u"Front"), 0);
    close(1 * 256 + 3);
}

TEST_F(PrnusbTest, WriteFailureReportsTheBytesThatWentOut)
{
    auto list = printers();
    // Index 1 is b, the printer that Front leads to.
    list[1].faults.writeFailAfter = 6000;
    SimulatedPrinters sim(list);
    const PRNUSB_HANDLE h = usb.connect(u"Front");
    ASSERT_NE(h, 0);
    const std::vector<uint8_t> block(4096, 7);
    EXPECT_EQ(usb.write(h, block.data(), 4096), 4096);
    // The second block stops at the limit and reports the 1904 bytes that still went out. The next
    // one reports 0 and not -1, since the handle is still valid.
    EXPECT_EQ(usb.write(h, block.data(), 4096), 6000 - 4096);
    EXPECT_EQ(usb.write(h, block.data(), 4096), 0);
    usb.disconnect(h);
}

TEST_F(PrnusbTest, ChannelThatDoesNotOpen)
{
    auto list = printers();
    list[1].faults.noClaim = true;
    SimulatedPrinters sim(list);
    EXPECT_EQ(usb.connect(u"Front"), 0);
}

TEST_F(PrnusbTest, DecodeKeepsTheNetworkLibrarysContract)
{
    const std::string record(144, 'A'); // 108 zero bytes
    PRINTER_STATUS status {};
    // A value other than zero beforehand shows that the decoder really writes the field.
    status.error_code = 9;
    EXPECT_EQ(usb.decode(("MFG:M;MDL:X;STS:" + record + ";").c_str(), &status), 1);
    EXPECT_EQ(status.error_code, 0);
    // 140 characters decode to 105 bytes, three short of the 108 of a full record, so the text is
    // refused.
    EXPECT_EQ(usb.decode(("STS:" + record.substr(0, 140)).c_str(), &status), 0);
    EXPECT_EQ(usb.decode("MFG:M;", &status), 0);
    EXPECT_EQ(usb.decode(nullptr, &status), 0);
}
