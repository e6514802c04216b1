// The print system's queue list, against a real scheduler run by the test.
#include "platform/Printers.h"

#include <TestSupport.h>
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <prncups/PrivateCups.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using platform::LocalPrinter;

TEST(LocalPrinters, ListsQueuesWithMakeAndModelAndDeviceUriInTheSchedulersOrder)
{
    prncups::PrivateCups cups;
    const auto none = platform::localPrinters(cups.server());
    ASSERT_TRUE(none.has_value()) << "a scheduler without queues is an empty list, not a failure";
    EXPECT_TRUE(none->empty());

    cups.addQueue("quillar-usb", "usb://Quillar/K480nf%20Color%20MFP?serial=QC0001",
                  "Quillar K480nf Color MFP");
    cups.addQueue("Office_Net", "ipp://127.0.0.1:1/ipp/print", "Quillar K480nfw Color MFP");
    cups.addQueue("another", "usb://Other/Printer?serial=9", "");
    const auto list = platform::localPrinters(cups.server());
    ASSERT_TRUE(list.has_value()) << cups.log();
    ASSERT_EQ(list->size(), 3u) << cups.log();
    // The scheduler sorts its queues by name without regard to case.
    EXPECT_EQ((*list)[0].name, "another");
    EXPECT_EQ((*list)[0].portName, "usb://Other/Printer?serial=9");
    EXPECT_NE((*list)[0].driverName, "Quillar K480nf Color MFP");
    EXPECT_EQ((*list)[1].name, "Office_Net");
    EXPECT_EQ((*list)[1].driverName, "Quillar K480nfw Color MFP");
    EXPECT_EQ((*list)[1].portName, "ipp://127.0.0.1:1/ipp/print");
    EXPECT_EQ((*list)[2].name, "quillar-usb");
    EXPECT_EQ((*list)[2].driverName, "Quillar K480nf Color MFP");
    EXPECT_EQ((*list)[2].portName, "usb://Quillar/K480nf%20Color%20MFP?serial=QC0001");

    // Classes are no installed printers.
    ASSERT_EQ(cups.lpadmin({ "-p", "quillar-usb", "-c", "all-quillars" }), 0);
    cups.removeQueue("Office_Net");
    const auto after = platform::localPrinters(cups.server());
    ASSERT_TRUE(after.has_value());
    ASSERT_EQ(after->size(), 2u);
    EXPECT_EQ((*after)[0].name, "another");
    EXPECT_EQ((*after)[1].name, "quillar-usb");
}

// The print system reads its default server once per process: a fresh process
// with CUPS_SERVER set, as the program is started.
TEST(LocalPrinters, TheDefaultServerIsTheOneCupsServerNames)
{
    prncups::PrivateCups cups;
    cups.addQueue("q1", "usb://Quillar/K480nf?serial=1", "Quillar K480nf Color MFP");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("CUPS_SERVER", cups.server().c_str(), 1);
        cupsSetServer(nullptr); // forget what earlier tests in this process made it read
        const auto list = platform::localPrinters();
        ::_exit(list && list->size() == 1 && list->front().name == "q1" ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LocalPrinters, NoSchedulerIsAFailureNotAnEmptyList)
{
    testsupport::TempDir dir;
    EXPECT_FALSE(platform::localPrinters((dir / "no-such.sock").string()).has_value());
    // A stopped scheduler: its socket file may stay behind.
    std::string server;
    {
        prncups::PrivateCups cups;
        server = cups.server();
    }
    EXPECT_FALSE(platform::localPrinters(server).has_value());
}

TEST(LocalPrinters, UsbPortIsAUsbUriInAnyCase)
{
    struct Case
    {
        const char* port;
        bool usb;
    };
    for (const Case& c : { Case { "usb://Quillar/K480nf?serial=1", true }, Case { "USB://x", true },
                           Case { "Usb:", true }, Case { "usb", false }, Case { "usb001", false },
                           Case { "USB001", false }, Case { "ipp://host/usb:", false }, Case { "", false },
                           Case { "socket://10.0.0.1:9100", false } }) {
        EXPECT_EQ(platform::isUsbPort(c.port), c.usb) << c.port;
    }
}

} // namespace
