// The USB libraries on a machine without USB (no simulator, no preload):
// nothing is found and every call fails cleanly, releasing what it took. And
// each library shows exactly its exports.
#include "TestSupport.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <usb/prndev.h>
#include <usb/prnusb.h>
#include <vector>

namespace {

std::set<std::string> exportsOf(const std::string& file)
{
    const auto run = testsupport::runProgram(
        { "/usr/bin/nm", "-D", "--defined-only", testsupport::binDir() + "/" + file },
        std::chrono::seconds(30));
    EXPECT_EQ(run.status, 0) << run.err;
    std::set<std::string> names;
    std::istringstream in(run.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (fields >> address >> type >> name)
            names.insert(name);
    }
    return names;
}

struct Opened
{
    explicit Opened(const std::string& file)
        : handle(dlopen((testsupport::binDir() + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE))
    {
    }
    ~Opened()
    {
        if (handle)
            dlclose(handle);
    }
    template<class Fn> Fn get(const char* name) { return reinterpret_cast<Fn>(dlsym(handle, name)); }
    void* handle;
};

int g_calls = 0;
int count(const char*, unsigned short)
{
    ++g_calls;
    return 1;
}

// A scheduler that takes connections and never answers: the kernel completes
// each connect into the listen backlog, and nothing reads or writes.
class SilentScheduler
{
public:
    SilentScheduler()
        : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path().c_str(), sizeof addr.sun_path - 1);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0
            || ::listen(m_fd, 16) != 0)
            ADD_FAILURE() << "cannot listen on " << path();
    }
    ~SilentScheduler()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentScheduler(const SilentScheduler&) = delete;
    SilentScheduler& operator=(const SilentScheduler&) = delete;
    std::string path() const { return (m_dir / "cups.sock").string(); }
    // Whether a client connected: its connection waits in the backlog.
    bool connected() const
    {
        pollfd p { m_fd, POLLIN, 0 };
        return ::poll(&p, 1, 0) == 1;
    }

private:
    testsupport::TempDir m_dir;
    int m_fd;
};

} // namespace

TEST(UsbLibraries, ExportExactlyTheirContract)
{
    EXPECT_EQ(
        exportsOf("libprndev.so"),
        (std::set<std::string> { "DUCloseConnection", "DUEnumPrinter", "DUEnumPrinterEx", "DUGetDeviceID",
                                 "DUGetDevicePath", "DUOpenConnection", "DUReadData", "DUWriteData" }));
    EXPECT_EQ(exportsOf("libprnusb.so"),
              (std::set<std::string> { "USBConnectByPrinterName", "USBDisconnect",
                                       "USBGetSymbolicNameByPortEx", "USBReadStatus", "USBWrite",
                                       "_Z24DecodeStatusFromDeviceIDPKcP14PRINTER_STATUS" }));
}

TEST(UsbLibraries, WithoutUsbNothingIsFoundAndEveryCallFails)
{
    if (const char* preload = std::getenv("LD_PRELOAD"); preload && std::strstr(preload, "umockdev"))
        GTEST_SKIP() << "runs without umockdev's preload";
    // No scheduler either: the client must not find one on the machine.
    setenv("CUPS_SERVER", "/nonexistent/cups.sock", 1);
    const int fdsBefore = testsupport::countOpenFds();
    {
        Opened dev("libprndev.so");
        Opened usb("libprnusb.so");
        ASSERT_NE(dev.handle, nullptr);
        ASSERT_NE(usb.handle, nullptr);
        for (int round = 0; round < 3; ++round) {
            g_calls = 0;
            EXPECT_EQ(dev.get<PFN_DUEnumPrinterEx>("DUEnumPrinterEx")(0x1209, 0x0001, "\0", count), 0);
            EXPECT_EQ(dev.get<PFN_DUEnumPrinter>("DUEnumPrinter")(0x1209, 0x0001, count), 0);
            EXPECT_EQ(g_calls, 0);
            char id[512] = "x";
            EXPECT_EQ(dev.get<PFN_DUGetDeviceID>("DUGetDeviceID")(id, 0x0102), 0);
            EXPECT_STREQ(id, "");
            char path[260] = "x";
            EXPECT_EQ(dev.get<PFN_DUGetDevicePath>("DUGetDevicePath")(path, 0x0102), 0);
            EXPECT_STREQ(path, "");
            EXPECT_NE(dev.get<PFN_DUOpenConnection>("DUOpenConnection")(0x0102), 0);
            const unsigned char data[4] = {};
            EXPECT_NE(dev.get<PFN_DUWriteData>("DUWriteData")(data, 4, 0, 0x0102), 0);
            unsigned char reply[44];
            EXPECT_NE(dev.get<PFN_DUReadData>("DUReadData")(reply, 44, 10, 0x0102), 0);
            EXPECT_NE(dev.get<PFN_DUCloseConnection>("DUCloseConnection")(0x0102), 0);

            EXPECT_EQ(usb.get<PFN_USBConnectByPrinterName>("USBConnectByPrinterName")(u"Quillar"), 0);
            PRINTER_STATUS status {};
            EXPECT_EQ(usb.get<PFN_USBReadStatus>("USBReadStatus")(u"Quillar", &status), 0);
            char16_t name[260];
            EXPECT_EQ(usb.get<PFN_USBGetSymbolicNameByPortEx>("USBGetSymbolicNameByPortEx")(
                          u"usb://Morvath/MV-5100?serial=SIM00001", 0, 0, name, 260),
                      0);
            EXPECT_EQ(usb.get<PFN_USBWrite>("USBWrite")(1, data, 4), -1);
            EXPECT_EQ(usb.get<PFN_USBDisconnect>("USBDisconnect")(1), 0);
        }
    }
    EXPECT_EQ(testsupport::countOpenFds(), fdsBefore);
    unsetenv("CUPS_SERVER");
}

// The queue lookup has the bound of the program's own queue list (10 s for the
// connect and each exchange), not the print system's minute. Each call runs in
// a child of its own, so that the two wait at the same time.
TEST(UsbLibraries, QueueLookupAgainstASilentSchedulerEndsWithinItsBound)
{
    SilentScheduler scheduler;
    const auto start = std::chrono::steady_clock::now();
    std::vector<pid_t> children;
    for (int call = 0; call < 2; ++call) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setenv("CUPS_SERVER", scheduler.path().c_str(), 1);
            Opened usb("libprnusb.so");
            // A fresh thread: the client library keeps the server per thread,
            // and this one may have read it in an earlier test.
            bool failed = false;
            std::thread([&] {
                PRINTER_STATUS status {};
                failed = call == 0
                    ? usb.get<PFN_USBConnectByPrinterName>("USBConnectByPrinterName")(u"Quillar") == 0
                    : usb.get<PFN_USBReadStatus>("USBReadStatus")(u"Quillar", &status) == 0;
            }).join();
            const int result = failed ? 0 : 1;
            ::_exit(result);
        }
        children.push_back(child);
    }
    // Bound plus a generous margin for a busy machine; a child still running
    // then is the fault, and is not waited for any longer.
    const auto limit = start + std::chrono::seconds(25);
    for (const pid_t child : children) {
        int status = -1;
        pid_t done = 0;
        testsupport::waitUntil(
            [&] { return (done = ::waitpid(child, &status, WNOHANG)) != 0; },
            std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()));
        if (done == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the queue lookup was still waiting after 25 s";
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the call did not fail";
    }
    EXPECT_TRUE(scheduler.connected()) << "the lookup did not ask the scheduler";
}
