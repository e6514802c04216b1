// The USB libraries on a machine without USB (no simulator, no preload):
// nothing is found and every call fails cleanly, releasing what it took. And
// each library shows exactly its exports.
#include "TestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <usb/prndev.h>
#include <usb/prnusb.h>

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
