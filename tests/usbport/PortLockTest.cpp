// The USB port lock over the print system's queues (a real scheduler run by
// the test) and the two direct-channel queries. The USB libraries are a small
// table of stand-in functions here, so that each answer can be chosen.
#include <PlatformTestSupport.h>
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <prncups/PrivateCups.h>
#include <transfer/UsbPortLock.h>
#include <transfer/UsbQueryReply.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr unsigned short kDevice = 0x0102; // bus 1, address 2
const std::string kPath = "/dev/bus/usb/001/002";
const std::string kUri = "usb://Quillar/K480nf%20Color%20MFP?serial=QC0001";
const std::string kDriver = "Quillar K480nf Color MFP";

// What the stand-in USB libraries answer, and what they were asked.
struct UsbStandIn
{
    std::map<std::string, std::string> portDevice { { kUri, kPath } }; // usb URI -> device path
    // For opening, writing and reading, 0 is success and anything else a failure. The two path
    // functions are the other way round and return 1 for success.
    int openResult = 0;
    int writeResult = 0;
    int readResult = 0;
    std::vector<unsigned char> reply;
    std::vector<std::string> calls;
    std::vector<unsigned char> written;
    int readLength = 0;
    int readTimeout = 0;
};
UsbStandIn* g_usb = nullptr; // the test's stand-in, for the plain functions below

// Keeps the low byte of each unit, which is right for the ASCII URIs used here. A null pointer
// gives an empty string.
std::string narrow(const char16_t* s)
{
    std::string out;
    for (; s && *s; ++s)
        out += static_cast<char>(*s);
    return out;
}

extern "C" {
// Splits the number as the real device numbers are split: 0x0102 gives bus 1 and address 2, so
// "/dev/bus/usb/001/002". The caller's buffer must hold 260 bytes.
int standInGetDevicePath(char* buffer, unsigned short device)
{
    g_usb->calls.push_back("path");
    std::snprintf(buffer, 260, "/dev/bus/usb/%03u/%03u", device >> 8, device & 0xFF);
    return 1;
}
// Looks the port up in the test's map and logs the URI it was asked for, so a test can count which
// queues were looked at.
int standInSymbolicName(const char16_t* port, int, int, char16_t* buffer, int size)
{
    g_usb->calls.push_back("symbolic " + narrow(port));
    const auto it = g_usb->portDevice.find(narrow(port));
    // The >= keeps room for the terminator: the 20 characters of kPath need a size of at least 21.
    if (it == g_usb->portDevice.end() || static_cast<int>(it->second.size()) >= size)
        return 0;
    std::copy(it->second.begin(), it->second.end(), buffer);
    buffer[it->second.size()] = u'\0';
    return 1;
}
int standInOpen(unsigned short)
{
    g_usb->calls.push_back("open");
    return g_usb->openResult;
}
int standInWrite(const unsigned char* data, int length, int, unsigned short)
{
    g_usb->calls.push_back("write");
    // Saved even when the write is going to report a failure, so the command bytes can be checked
    // in that case too.
    g_usb->written.assign(data, data + length);
    return g_usb->writeResult;
}
int standInRead(unsigned char* buffer, int length, int timeoutMs, unsigned short)
{
    g_usb->calls.push_back("read");
    // Recorded before the result is decided, so a read that fails still shows the length and
    // timeout it was given.
    g_usb->readLength = length;
    g_usb->readTimeout = timeoutMs;
    // A failing read leaves the buffer as it was, so the caller gets no reply bytes from it.
    if (g_usb->readResult != 0)
        return g_usb->readResult;
    std::memset(buffer, 0, static_cast<size_t>(length));
    // Copies no more than the caller asked for; a shorter reply is followed by the zeros set
    // above.
    std::memcpy(buffer, g_usb->reply.data(),
                std::min<size_t>(g_usb->reply.size(), static_cast<size_t>(length)));
    return 0;
}
int standInClose(unsigned short)
{
    g_usb->calls.push_back("close");
    return 0;
}
}

// Fills in the functions that the lock and the queries call. A table without them makes the
// queries fail, as the last test shows.
BoundFunctions standInTable()
{
    BoundFunctions f;
    f.DUGetDevicePath = standInGetDevicePath;
    f.USBGetSymbolicNameByPortEx = standInSymbolicName;
    f.DUOpenConnection = standInOpen;
    f.DUWriteData = standInWrite;
    f.DUReadData = standInRead;
    f.DUCloseConnection = standInClose;
    return f;
}

// Lays out a device info reply: status in byte 1, serial at 44 (160 bytes), firmware at 204 (64)
// and variant at 268 (160). The fields follow on each other and end at 268 + 160 = 428, the length
// the query reads. Longer texts are cut to their field.
std::vector<unsigned char> infoReply(unsigned char status, const std::string& serial,
                                     const std::string& firmware, const std::string& variant)
{
    std::vector<unsigned char> r(kDeviceInfoReplySize, 0);
    r[1] = status;
    std::memcpy(&r[44], serial.data(), std::min<size_t>(serial.size(), 160));
    std::memcpy(&r[204], firmware.data(), std::min<size_t>(firmware.size(), 64));
    std::memcpy(&r[268], variant.data(), std::min<size_t>(variant.size(), 160));
    return r;
}

// The name is the last field, 32 bytes from offset 12, which makes 44 in all. A name of 32
// characters fills it and leaves no terminator.
std::vector<unsigned char> nameReply(unsigned char status, const std::string& name)
{
    std::vector<unsigned char> r(kPrinterNameReplySize, 0);
    r[1] = status;
    std::memcpy(&r[12], name.data(), std::min<size_t>(name.size(), 32));
    return r;
}

class UsbPortLockTest : public ::testing::Test
{
protected:
    UsbPortLockTest() { g_usb = &usb; }
    ~UsbPortLockTest() override { g_usb = nullptr; }

    UsbPortContext context() const { return UsbPortContext { bound, cups.server(), locks.string() }; }
    fs::path lockFile(const std::string& port) const
    {
        return locks / platform::lockFileName(PortLockName(port));
    }
    // LockPrinterPort in a forked process; its result.
    int lockInOtherProcess()
    {
        platformtest::Forked child([&] {
            PortLock l;
            return LockPrinterPort(context(), kPath.c_str(), l);
        });
        return child.wait();
    }

    static prncups::PrivateCups* s_cups;
    static void SetUpTestSuite() { s_cups = new prncups::PrivateCups; }
    static void TearDownTestSuite()
    {
        delete s_cups;
        s_cups = nullptr;
    }
    void SetUp() override
    {
        for (const auto& q : queues)
            cups.removeQueue(q);
    }
    // Queues must be added through here, because the name noted in `queues` is what gets them
    // removed again.
    void addQueue(const std::string& name, const std::string& uri, const std::string& driver)
    {
        cups.addQueue(name, uri, driver);
        queues.push_back(name);
    }
    // Tests also call this themselves to drop their queues halfway. Clearing the list makes the
    // later call by the framework do nothing.
    void TearDown() override
    {
        for (const auto& q : queues)
            cups.removeQueue(q);
        queues.clear();
    }

    // Bound when the fixture is built, so the suite's scheduler must exist by then.
    prncups::PrivateCups& cups = *s_cups;
    std::vector<std::string> queues;
    UsbStandIn usb;
    BoundFunctions bound = standInTable();
    testsupport::TempDir tmp;
    // Only a path: the fixture does not make the folder, and one test puts a plain file there
    // instead.
    fs::path locks = tmp / "locks";
};
prncups::PrivateCups* UsbPortLockTest::s_cups = nullptr;

// Queues that are not the family's printers on this USB device take no lock,
// and the caller goes on without one.
TEST_F(UsbPortLockTest, NoMatchingQueueGoesOnWithoutALock)
{
    struct Case
    {
        const char* what;
        std::string uri;
        std::string driver;
        std::map<std::string, std::string> portDevice;
    };
    // Each row differs from a matching queue in one point. The ipp row even maps its port to the
    // right device, so only the kind of port can rule it out, and the driver rows show that the
    // name must match in full and in case.
    const std::vector<Case> cases {
        { "other driver", kUri, "Quillar K480nf Color MFP PCL", { { kUri, kPath } } },
        { "driver name differs in case", kUri, "quillar k480nf color mfp", { { kUri, kPath } } },
        { "raw queue", kUri, "", { { kUri, kPath } } },
        { "network port",
          "ipp://127.0.0.1:1/ipp/print",
          kDriver,
          { { "ipp://127.0.0.1:1/ipp/print", kPath } } },
        { "another device", kUri, kDriver, { { kUri, "/dev/bus/usb/001/003" } } },
        { "port's device unknown", kUri, kDriver, {} },
    };
    // Reused for every case: it has to stay empty each time, though the result is 0.
    PortLock l;
    EXPECT_EQ(LockPrinterPort(context(), kPath.c_str(), l), 0) << "no queue at all";
    EXPECT_FALSE(l);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        addQueue("q", c.uri, c.driver);
        usb.portDevice = c.portDevice;
        EXPECT_EQ(LockPrinterPort(context(), kPath.c_str(), l), 0);
        EXPECT_FALSE(l);
        // Removes "q", so the next row can add a queue of the same name.
        TearDown();
    }
    // No scheduler to ask is the same as no queue.
    const UsbPortContext noServer { bound, (tmp / "no.sock").string(), locks.string() };
    // The socket does not exist, so the list of queues cannot be fetched at all.
    EXPECT_EQ(LockPrinterPort(noServer, kPath.c_str(), l), 0);
    EXPECT_FALSE(l);
}

TEST_F(UsbPortLockTest, MatchingQueueLocksItsPortAgainstThisAndOtherProcesses)
{
    // This queue comes first in the scheduler's order, so the search has to pass over it and go on
    // to the second.
    addQueue("a-other", "usb://Other/Printer?serial=9", "Other Printer");
    addQueue("b-quillar", kUri, "Quillar K480nfw Color MFP");
    usb.portDevice["usb://Other/Printer?serial=9"] = kPath; // skipped for its driver name all the same
    PortLock l;
    ASSERT_EQ(LockPrinterPort(context(), kPath.c_str(), l), 0) << cups.log();
    ASSERT_TRUE(l);
    EXPECT_EQ(fs::path(l->path()), lockFile(kUri));
    EXPECT_EQ(PortLockName(kUri), "Global\\QMC-Port-" + kUri);
    // The device path is compared after its fourth character, without regard to case.
    EXPECT_EQ(std::count(usb.calls.begin(), usb.calls.end(), "symbolic " + kUri), 1);

    PortLock second;
    // The lock is not reentrant: a second try in the same process is refused like one from another
    // process, and its output stays empty.
    EXPECT_EQ(LockPrinterPort(context(), kPath.c_str(), second), 1);
    EXPECT_FALSE(second);
    EXPECT_EQ(lockInOtherProcess(), 1);

    // Dropping the object is all it takes to release the port, as the other process then gets it.
    l.reset();
    EXPECT_EQ(lockInOtherProcess(), 0);

    // And the other way round: held by another process, busy here.
    platformtest::Pipe ready;
    platformtest::Pipe release;
    platformtest::Forked holder([&] {
        PortLock mine;
        const int r = LockPrinterPort(context(), kPath.c_str(), mine);
        // A result of 0 is also what a port without a queue gives, so the child checks the lock
        // itself before it reports success.
        ready.send(r == 0 && mine ? 'L' : 'F');
        release.receive();
        return 0;
    });
    ASSERT_EQ(ready.receive(), 'L');
    EXPECT_EQ(LockPrinterPort(context(), kPath.c_str(), l), 1);
    release.send('x');
    // The lock is surely free only once the holder has ended, so the next attempt must wait for
    // it.
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(LockPrinterPort(context(), kPath.c_str(), l), 0);
    EXPECT_TRUE(l);
}

TEST_F(UsbPortLockTest, PathComparedFromItsFifthCharacterWithoutRegardToCase)
{
    addQueue("q", kUri, kDriver);
    struct Case
    {
        std::string symbolic;
        bool locks;
    };
    // With kPath the comparison starts at "/bus", so neither "/DEV" nor "xxxx" in front matters.
    // What follows must match to its end: "0020" is refused though it begins with "002", and
    // "/dev" has nothing left to compare.
    for (const Case& c :
         { Case { "/DEV/BUS/USB/001/002", true }, Case { "xxxx/bus/usb/001/002", true },
           Case { "/dev/bus/usb/001/0020", false }, Case { "/dev", false }, Case { "", false } }) {
        SCOPED_TRACE(c.symbolic);
        usb.portDevice = { { kUri, c.symbolic } };
        PortLock l;
        EXPECT_EQ(LockPrinterPort(context(), kPath.c_str(), l), 0);
        EXPECT_EQ(static_cast<bool>(l), c.locks);
    }
    // A device path too short to compare matches nothing.
    usb.portDevice = { { kUri, "/de" } };
    // Both sides are "/de" here, and equal, but with fewer than four characters there is no part
    // to compare.
    PortLock l;
    EXPECT_EQ(LockPrinterPort(context(), "/de", l), 0);
    EXPECT_FALSE(l);
}

// The same printer installed twice: the first queue in the scheduler's order
// names the lock, and the second is not looked at.
TEST_F(UsbPortLockTest, FirstQueueOnTheDeviceNamesTheLock)
{
    const std::string xpsUri = "usb://Quillar/K480nf%20Color%20MFP%20XPS?serial=QC0001";
    addQueue("b-nfw", kUri, "Quillar K480nfw Color MFP");
    // Added second but listed first, since the order follows the queue names and not the order of
    // adding.
    addQueue("a-xps", xpsUri, "Quillar K480nf Color MFP XPS");
    usb.portDevice = { { kUri, kPath }, { xpsUri, kPath } };
    PortLock l;
    ASSERT_EQ(LockPrinterPort(context(), kPath.c_str(), l), 0);
    ASSERT_TRUE(l);
    EXPECT_EQ(fs::path(l->path()), lockFile(xpsUri));
    // The other queue's port was never asked for, which shows that the search ended at the first
    // match.
    EXPECT_EQ(std::count(usb.calls.begin(), usb.calls.end(), "symbolic " + kUri), 0);
    // A lock held under the second queue's name does not make the first busy.
    std::unique_ptr<platform::NamedLock> other;
    l.reset();
    // Takes the second queue's lock directly, in the same folder. LockPrinterPort still succeeds
    // below because it tries only the name made from xpsUri.
    ASSERT_EQ(platform::NamedLock::tryAcquireGlobal(PortLockName(kUri), locks.string(), other),
              platform::NamedLock::Result::Acquired);
    EXPECT_EQ(LockPrinterPort(context(), kPath.c_str(), l), 0);
    EXPECT_TRUE(l);
}

TEST_F(UsbPortLockTest, LockThatCannotBeMadeIsBusy)
{
    addQueue("q", kUri, kDriver);
    // A plain file stands where the lock folder should be, so no lock file can be made in it. The
    // answer must be 1, as for a busy port, and not the 0 that lets a caller go on without a lock.
    testsupport::writeFile(locks, "not a folder");
    PortLock l;
    EXPECT_EQ(LockPrinterPort(context(), kPath.c_str(), l), 1);
    EXPECT_FALSE(l);
}

TEST_F(UsbPortLockTest, DeviceInfoQuery)
{
    addQueue("q", kUri, kDriver);
    // The longest serial that fits 32 bytes with its terminator.
    const std::string serial31(31, 'S');
    struct Case
    {
        const char* what;
        int open, write, read;
        std::vector<unsigned char> reply;
        // The size the query is told, which may be less than the real 64 bytes. "QC0001" needs 7
        // bytes with its terminator, so the row with 6 must fail.
        size_t serialSize;
        bool ok;
        std::string serial, firmware, variant;
    };
    // The fields are not treated alike: a serial that does not fit fails the query, while a
    // variant is cut to 31 characters. In the version, tab, CR and LF pass, but other control
    // characters and bytes above ASCII do not. The literal is split after \x1b because the hex
    // escape would otherwise take in the digits of "02".
    const std::vector<Case> cases {
        { "valid", 0, 0, 0, infoReply(0, "QC0001", "V1.02 build 7", "JP01"), 32, true, "QC0001",
          "V1.02 build 7", "JP01" },
        { "white space in the version", 0, 0, 0, infoReply(0, "Q", "1.0\t2\r\n", "x"), 32, true, "Q",
          "1.0\t2\r\n", "x" },
        { "31-character serial", 0, 0, 0, infoReply(0, serial31, "1", "v"), 32, true, serial31, "1", "v" },
        { "variant cut to 31", 0, 0, 0, infoReply(0, "Q", "1", std::string(40, 'V')), 32, true, "Q", "1",
          std::string(31, 'V') },
        { "32-character serial", 0, 0, 0, infoReply(0, std::string(32, 'S'), "1", "v"), 32, false, "", "",
          "" },
        { "serial too long for a small buffer", 0, 0, 0, infoReply(0, "QC0001", "1", "v"), 6, false, "", "",
          "" },
        { "status byte not 0", 0, 0, 0, infoReply(1, "QC0001", "1", "v"), 32, false, "", "", "" },
        { "control character in the version", 0, 0, 0,
          infoReply(0, "QC0001",
                    "V1\x1b"
                    "02",
                    "v"),
          32, false, "", "", "" },
        { "byte above ASCII in the version", 0, 0, 0, infoReply(0, "QC0001", "V1\xC3\xA9", "v"), 32, false,
          "", "", "" },
        { "channel does not open", 1, 0, 0, infoReply(0, "QC0001", "1", "v"), 32, false, "", "", "" },
        { "write fails", 0, 1, 0, infoReply(0, "QC0001", "1", "v"), 32, false, "", "", "" },
        { "read times out", 0, 0, 1, infoReply(0, "QC0001", "1", "v"), 32, false, "", "", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        usb.openResult = c.open;
        usb.writeResult = c.write;
        usb.readResult = c.read;
        usb.reply = c.reply;
        // Cleared for each row, so that the last call and the count of "close" below belong to
        // this query.
        usb.calls.clear();
        // The old text must be gone after a failure: for the failing rows the serial and firmware
        // are expected to be empty.
        char serial[64] = "old";
        char firmware[32] = "old";
        char variant[32] = "old";
        EXPECT_EQ(QueryDeviceInfo(context(), kDevice, serial, c.serialSize, firmware, sizeof firmware,
                                  variant, sizeof variant),
                  c.ok);
        EXPECT_EQ(serial, c.serial);
        EXPECT_EQ(firmware, c.firmware);
        // After a failure nothing is asked of the variant's contents.
        if (c.ok) {
            EXPECT_EQ(variant, c.variant);
        }
        // An opened channel must be closed even when the write or the read fails. One that did not
        // open must not be closed.
        if (c.open == 0) {
            EXPECT_EQ(usb.calls.back(), "close") << "the channel is closed on every path";
            EXPECT_EQ(
                usb.written,
                std::vector<unsigned char>(std::begin(kDeviceInfoCommand), std::end(kDeviceInfoCommand)));
        } else {
            EXPECT_EQ(std::count(usb.calls.begin(), usb.calls.end(), "close"), 0);
        }
        // The row whose channel does not open gets here too, although it reads nothing. It sees
        // the values left by the rows before it, so a row that does read has to come first.
        if (c.write == 0) {
            EXPECT_EQ(usb.readLength, 428);
            EXPECT_EQ(usb.readTimeout, 3000);
        }
        // The lock is given back on every path.
        EXPECT_FALSE(fs::exists(lockFile(kUri)));
        // The lasting check that the port is free: another process can take it now.
        EXPECT_EQ(lockInOtherProcess(), 0);
    }
}

TEST_F(UsbPortLockTest, PrinterNameQuery)
{
    addQueue("q", kUri, kDriver);
    struct Case
    {
        const char* what;
        int open, read;
        std::vector<unsigned char> reply;
        size_t size;
        bool ok;
        std::string name;
    };
    // A name that does not fit is refused and not cut: "Front desk" needs 11 bytes and is given 8.
    // A name of 32 characters fails because its field has no terminator left.
    const std::vector<Case> cases {
        { "valid", 0, 0, nameReply(0, "Front desk"), 32, true, "Front desk" },
        { "31 characters", 0, 0, nameReply(0, std::string(31, 'N')), 32, true, std::string(31, 'N') },
        { "32 characters, no terminator", 0, 0, nameReply(0, std::string(32, 'N')), 32, false, "" },
        { "longer than the buffer", 0, 0, nameReply(0, "Front desk"), 8, false, "" },
        { "status byte not 0", 0, 0, nameReply(3, "Front desk"), 32, false, "" },
        { "channel does not open", 1, 0, nameReply(0, "Front desk"), 32, false, "" },
        { "read times out", 0, 1, nameReply(0, "Front desk"), 32, false, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // writeResult keeps its 0 from the start, so only opening and reading fail in this table.
        usb.openResult = c.open;
        usb.readResult = c.read;
        usb.reply = c.reply;
        char name[40] = "old";
        EXPECT_EQ(QueryPrinterName(context(), kDevice, name, c.size), c.ok);
        EXPECT_EQ(name, c.name);
        if (c.open == 0) {
            EXPECT_EQ(
                usb.written,
                std::vector<unsigned char>(std::begin(kPrinterNameCommand), std::end(kPrinterNameCommand)));
            // The 12 bytes before the name and its 32-byte field.
            EXPECT_EQ(usb.readLength, 44);
            EXPECT_EQ(usb.readTimeout, 3000);
        }
        EXPECT_EQ(lockInOtherProcess(), 0);
    }
}

// A busy port makes a query fail at once, without opening the channel.
TEST_F(UsbPortLockTest, QueriesOnABusyPortFailAtOnce)
{
    addQueue("q", kUri, kDriver);
    usb.reply = infoReply(0, "QC0001", "1", "v");
    PortLock held;
    // Makes the port busy from within the same process, which is enough because the lock is not
    // reentrant.
    ASSERT_EQ(LockPrinterPort(context(), kPath.c_str(), held), 0);
    ASSERT_TRUE(held);
    char serial[32] = "old";
    char firmware[32] = "old";
    char variant[32] = "old";
    // Drops the calls made while taking the lock, so the count below is about the two queries
    // alone.
    usb.calls.clear();
    EXPECT_FALSE(QueryDeviceInfo(context(), kDevice, serial, sizeof serial, firmware, sizeof firmware,
                                 variant, sizeof variant));
    // The outputs are emptied even though the query gives up before it reaches the device.
    EXPECT_STREQ(serial, "");
    EXPECT_STREQ(firmware, "");
    char name[32] = "old";
    EXPECT_FALSE(QueryPrinterName(context(), kDevice, name, sizeof name));
    EXPECT_EQ(std::count(usb.calls.begin(), usb.calls.end(), "open"), 0);
    // Without a lock on the port (no matching queue) the query goes on.
    held.reset();
    // Removes the queue as well as the lock, so the next query finds no port to lock. The reply
    // set at the top is still in place and gives the serial checked below.
    TearDown();
    EXPECT_TRUE(QueryDeviceInfo(context(), kDevice, serial, sizeof serial, firmware, sizeof firmware, variant,
                                sizeof variant));
    EXPECT_STREQ(serial, "QC0001");
}

// Missing library functions make the queries fail the ordinary way.
TEST_F(UsbPortLockTest, UnboundFunctionsFailTheQueries)
{
    // Left as constructed, with no function filled in. The queue list can still be fetched, so the
    // failure comes from the libraries alone.
    BoundFunctions none;
    const UsbPortContext ctx { none, cups.server(), locks.string() };
    char serial[32] = "old";
    char firmware[32] = "old";
    char variant[32] = "old";
    EXPECT_FALSE(QueryDeviceInfo(ctx, kDevice, serial, sizeof serial, firmware, sizeof firmware, variant,
                                 sizeof variant));
    // Emptied here too, so a caller never reads the old text as an answer.
    EXPECT_STREQ(serial, "");
    char name[32] = "old";
    EXPECT_FALSE(QueryPrinterName(ctx, kDevice, name, sizeof name));
    EXPECT_STREQ(name, "");
}

} // namespace
