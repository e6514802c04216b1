// The port lock and the two queries with the real pieces: the real libprndev
// and libprnusb (bound by name, as the program binds them), a private CUPS
// scheduler with a queue per printer, and the simulated printers of
// printers.ini, which the test runs under (umockdev-wrapper prnusbsim).
#include <PlatformTestSupport.h>
#include <binding/BoundLibraries.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <prncups/PrivateCups.h>
#include <transfer/UsbPortLock.h>

namespace {

namespace fs = std::filesystem;

// Every queue gets this driver name, because the lock considers a queue only when its driver is
// one of the family's.
const std::string kDriver = "Quillar K480nf Color MFP";

struct SimPrinter
{
    const char* name;
    // The bus is in the high byte and the address in the low one: 0x0102 is bus 1, address 2, or
    // /dev/bus/usb/001/002.
    unsigned short deviceNumber; // bus 1
    const char* serial;
};
const SimPrinter kOk { "ok", 0x0102, "QC0000001" };
const SimPrinter kQueryStatus { "query-status", 0x0103, "QC0000002" };
const SimPrinter kFwControl { "fw-control", 0x0104, "QC0000003" };
const SimPrinter kLongSerial { "long-serial", 0x0105, "QC0000004" };
const SimPrinter kNoClaim { "no-claim", 0x0106, "QC0000005" };

// Only the serial differs between the printers' URIs, so it alone ties a queue to its device.
std::string uriOf(const SimPrinter& p)
{
    return std::string("usb://Quillar/K480nf%20Color%20MFP?serial=") + p.serial;
}

class RealPortLock : public ::testing::Test
{
protected:
    // The libraries and the scheduler are set up once and shared by all tests of the suite. The
    // lock folder is not shared: each test has its own.
    static void SetUpTestSuite()
    {
        s_libs = new BoundLibraries;
        s_libs->Bind();
        s_cups = new prncups::PrivateCups;
        for (const SimPrinter& p : { kOk, kQueryStatus, kFwControl, kLongSerial, kNoClaim })
            s_cups->addQueue(std::string("q-") + p.name, uriOf(p), kDriver);
    }
    static void TearDownTestSuite()
    {
        delete s_cups;
        delete s_libs;
    }
    void SetUp() override
    {
        // Without the simulator there is nothing to talk to: say so instead of
        // failing every query.
        if (!std::getenv("UMOCKDEV_DIR"))
            GTEST_SKIP() << "runs under umockdev-wrapper prnusbsim (see CMakeLists.txt)";
        // A failed assertion in SetUp keeps the test body from running, so no test calls through
        // functions that were not bound.
        ASSERT_TRUE(s_libs->devLoaded() && s_libs->usbLoaded()) << "libprndev.so / libprnusb.so not found";
    }

    UsbPortContext context() const
    {
        return UsbPortContext { s_libs->functions(), s_cups->server(), locks.string() };
    }
    std::string devicePath(const SimPrinter& p) const
    {
        // Zeroed, so the result is an empty string if the library writes nothing.
        char path[260] = {};
        s_libs->functions().DUGetDevicePath(path, p.deviceNumber);
        return path;
    }
    struct Info
    {
        bool ok;
        std::string serial, firmware, variant;
    };
    // The outputs start as "old", so a query that leaves one untouched shows up in the comparison.
    // The variant is passed on only after success; a failed query's variant is not checked.
    Info query(const SimPrinter& p, size_t serialSize = 32) const
    {
        char serial[64] = "old";
        char firmware[32] = "old";
        char variant[32] = "old";
        const bool ok = QueryDeviceInfo(context(), p.deviceNumber, serial, serialSize, firmware,
                                        sizeof firmware, variant, sizeof variant);
        return { ok, serial, firmware, ok ? variant : "" };
    }
    std::pair<bool, std::string> queryName(const SimPrinter& p) const
    {
        char name[32] = "old";
        const bool ok = QueryPrinterName(context(), p.deviceNumber, name, sizeof name);
        return { ok, name };
    }

    static BoundLibraries* s_libs;
    static prncups::PrivateCups* s_cups;
    testsupport::TempDir tmp;
    // Built from `tmp`, so it must stay declared after it.
    fs::path locks = tmp / "locks";
};
BoundLibraries* RealPortLock::s_libs = nullptr;
prncups::PrivateCups* RealPortLock::s_cups = nullptr;

TEST_F(RealPortLock, LockFollowsTheQueueWhoseUriNamesTheDevice)
{
    EXPECT_EQ(devicePath(kOk), "/dev/bus/usb/001/002");
    PortLock lock;
    ASSERT_EQ(LockPrinterPort(context(), devicePath(kOk).c_str(), lock), 0) << s_cups->log();
    ASSERT_TRUE(lock) << "the queue on this device was not found";
    // The lock's name comes from the queue's URI, not from the device path that was asked for.
    EXPECT_EQ(fs::path(lock->path()), locks / platform::lockFileName(PortLockName(uriOf(kOk))));
    // Another printer's port is another lock.
    PortLock other;
    EXPECT_EQ(LockPrinterPort(context(), devicePath(kQueryStatus).c_str(), other), 0);
    EXPECT_TRUE(other);
    // A device that no queue names takes no lock.
    PortLock none;
    // The result is 0 here too. So 0 alone does not mean that the port is locked; the caller has
    // to look at the lock as well.
    EXPECT_EQ(LockPrinterPort(context(), "/dev/bus/usb/001/077", none), 0);
    EXPECT_FALSE(none);
}

TEST_F(RealPortLock, QueriesReadTheDevice)
{
    const Info info = query(kOk);
    EXPECT_TRUE(info.ok);
    EXPECT_EQ(info.serial, kOk.serial);
    EXPECT_EQ(info.firmware, "V1.02 build 7");
    EXPECT_EQ(info.variant, "JP01");
    EXPECT_EQ(queryName(kOk), std::make_pair(true, std::string("Front desk")));
    // The channel and the lock were given back: the queries run again.
    EXPECT_TRUE(query(kOk).ok);
    EXPECT_TRUE(queryName(kOk).first);
}

TEST_F(RealPortLock, RefusedRepliesFailTheQueries)
{
    struct Case
    {
        // A reference is enough, since the printers are constants of the file and outlive the
        // table.
        const SimPrinter& printer;
        const char* what;
    };
    for (const Case& c :
         { Case { kQueryStatus, "status byte not 0" },
           Case { kFwControl, "control character in the firmware text" },
           Case { kLongSerial, "serial of 32 characters" }, Case { kNoClaim, "channel does not open" } }) {
        SCOPED_TRACE(c.what);
        const Info info = query(c.printer);
        EXPECT_FALSE(info.ok);
        EXPECT_EQ(info.serial, "");
        EXPECT_EQ(info.firmware, "");
    }
    EXPECT_FALSE(queryName(kQueryStatus).first);
    EXPECT_FALSE(queryName(kNoClaim).first);
    // A serial of 32 characters fits a larger output and is cut to 31.
    const Info wide = query(kLongSerial, 64);
    EXPECT_TRUE(wide.ok);
    EXPECT_EQ(wide.serial.size(), 31u);
}

TEST_F(RealPortLock, BusyPortInAnotherProcessFailsTheQueryAtOnce)
{
    platformtest::Pipe ready;
    platformtest::Pipe release;
    // The child takes the lock, reports it and then blocks on the second pipe, so the port stays
    // busy until the parent sends a byte. It reports 'L' only when it really holds a lock, and 'F'
    // when it was refused or found no queue.
    platformtest::Forked holder([&] {
        PortLock mine;
        const int r = LockPrinterPort(context(), devicePath(kOk).c_str(), mine);
        ready.send(r == 0 && mine ? 'L' : 'F');
        release.receive();
        return 0;
    });
    // Waits until the child holds the lock; without this the queries below could run before the
    // port is busy.
    ASSERT_EQ(ready.receive(), 'L');
    EXPECT_FALSE(query(kOk).ok);
    EXPECT_FALSE(queryName(kOk).first);
    PortLock lock;
    EXPECT_EQ(LockPrinterPort(context(), devicePath(kOk).c_str(), lock), 1);
    release.send('x');
    // The child must be gone before the last query, or its lock could still be held.
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(query(kOk).ok);
}

} // namespace
