// prnusbsim's settings: its own USB options on top of prnsim's printer options.
#include "prnusbsim/UsbSimConfig.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <string>

using prnusbsim::ConfigError;
using prnusbsim::parseUsbCommandLine;

TEST(UsbSimConfig, CommandLineDescribesOnePrinter)
{
    // Covers both ways of giving a value, "--vid 04f9" and "--pid=0x00A1", and hex with and
    // without the 0x. Everything after "--" belongs to the command, so "--x" is not refused as an
    // unknown option.
    const auto c = parseUsbCommandLine(
        { "--vid", "04f9", "--pid=0x00A1", "--bus", "2", "--serial", "Q1", "--model", "MV-9000", "--state",
          "3", "--usb-fault", "write-fail=100,no-claim", "--fault", "dlerror=2", "--", "prog", "--x" });
    ASSERT_EQ(c.printers.size(), 1u);
    const auto& p = c.printers[0];
    EXPECT_EQ(p.vendorId, 0x04F9);
    EXPECT_EQ(p.productId, 0x00A1);
    EXPECT_EQ(p.bus, 2);
    // No --address was given, and 1 is the root hub's, so the count starts at 2.
    EXPECT_EQ(p.address, 2); // the first free one
    EXPECT_EQ(p.serial, "Q1");
    EXPECT_EQ(p.usbName, "printer");
    EXPECT_EQ(p.printer.model, "MV-9000");
    EXPECT_EQ(p.printer.state, 3);
    // One --usb-fault takes a comma-separated list. It fills the USB faults here, while --fault
    // goes to the printer's own faults below.
    EXPECT_EQ(p.faults.writeFailAfter, 100u);
    EXPECT_TRUE(p.faults.noClaim);
    EXPECT_EQ(p.printer.faults.dlErrorFile, 2u);
    EXPECT_EQ(c.command, (std::vector<std::string> { "prog", "--x" }));
}

TEST(UsbSimConfig, RefusesWhatCannotBeADevice)
{
    // Each row is parsed by itself and has a single reason to fail. "12345" is read as hex,
    // 0x12345, which needs 17 bits; "write-fail" lacks its number, "no-claim=3" has one it must
    // not have, and the last row ends before its value.
    const std::vector<std::vector<std::string>> bad {
        { "--vid", "12345" }, // more than 16 bits
        { "--vid", "xyz" },
        { "--bus", "0" },
        { "--address", "128" },
        { "--address", "1" }, // the root hub's
        { "--serial", "back\\slash" },
        { "--mfg", "tab\there" },
        { "--usb-fault", "melt" },
        { "--usb-fault", "write-fail" },
        { "--usb-fault", "no-claim=3" },
        { "--nonsense", "1" },
        { "--serial" },
    };
    for (const auto& args : bad)
        EXPECT_THROW(parseUsbCommandLine(args), ConfigError) << testing::PrintToString(args);
}

TEST(UsbSimConfig, FileSectionsGetAddressesAndSerialsInOrder)
{
    testsupport::TempDir dir;
    // Only "two" fixes its address. Fixed addresses are reserved before the free ones are handed
    // out, so "one" gets 3 although its section comes first, and "three" gets 4.
    testsupport::writeFile(dir / "p.ini",
                           "[printer one]\nusb-fault = query-status\n\n"
                           "[printer two]\naddress = 2\nusb-name = Back office\nfw-version = 02.00.00\n\n"
                           "[printer three]\nusb-fault = none\n");
    const auto c
        = parseUsbCommandLine({ "--config", (dir / "p.ini").string(), "--usb-fault", "long-serial" });
    ASSERT_EQ(c.printers.size(), 3u);
    EXPECT_EQ(c.printers[0].printer.name, "one");
    EXPECT_EQ(c.printers[0].address, 3); // 2 is taken by "two"
    EXPECT_EQ(c.printers[1].address, 2);
    EXPECT_EQ(c.printers[2].address, 4);
    // The default serial counts sections, not addresses: the third printer has address 4 but
    // serial SIM00003.
    EXPECT_EQ(c.printers[0].serial, "SIM00001");
    EXPECT_EQ(c.printers[2].serial, "SIM00003");
    EXPECT_EQ(c.printers[1].usbName, "Back office");
    EXPECT_EQ(c.printers[1].printer.fwVersion, "02.00.00");
    // Faults add up on the command line's; "none" clears them.
    EXPECT_TRUE(c.printers[0].faults.queryStatus);
    EXPECT_TRUE(c.printers[0].faults.longSerial);
    EXPECT_TRUE(c.printers[1].faults.longSerial);
    EXPECT_EQ(c.printers[2].faults, prnusbsim::UsbFaults {});

    // Two sections that both fix address 5 are refused; neither is moved to a free address.
    testsupport::writeFile(dir / "dup.ini", "[printer a]\naddress = 5\n[printer b]\naddress = 5\n");
    EXPECT_THROW(parseUsbCommandLine({ "--config", (dir / "dup.ini").string() }), ConfigError);
}

// Every USB fault of the table reads back as written (at its largest
// argument), "none" clears it, and the README's table is the one --help is
// made from.
TEST(UsbSimConfig, FaultsReadBackAsWrittenAndTheReadmeShowsTheTable)
{
    for (const auto& row : prnusbsim::usbFaultTable().rows()) {
        if (!row.on)
            continue; // "none"
        std::string written(row.text.name);
        // A fault that takes a number is written as name=max, so the top of its range must survive
        // both parsing and printing.
        if (row.text.argument != prnsim::FaultArgument::None)
            written += "=" + std::to_string(row.text.max);
        // Starts empty for each row, so the description can hold only the fault just added.
        prnusbsim::UsbFaults faults;
        prnusbsim::addUsbFaults(faults, written);
        EXPECT_EQ(prnusbsim::describeUsbFaults(faults), written);
        prnusbsim::addUsbFaults(faults, "none");
        EXPECT_EQ(faults, prnusbsim::UsbFaults {});
    }
    prnusbsim::UsbFaults cleared;
    EXPECT_THROW(prnusbsim::addUsbFaults(cleared, "none=1"), ConfigError) << "none takes no value";
    const std::string markdown = prnusbsim::usbFaultTable().markdown();
    // The blanks around the name pin the help's layout: two before it, and at least one between
    // "unplug=N" and its text.
    EXPECT_NE(prnusbsim::usbUsageText().find("  unplug=N "), std::string::npos) << prnusbsim::usbUsageText();
    // The README must hold the generated table character for character. On a mismatch the message
    // prints the text to paste in.
    EXPECT_NE(testsupport::readFile(testsupport::sourceDir() + "/lab/prnusbsim/README.md").find(markdown),
              std::string::npos)
        << "the README's faults table should read:\n"
        << markdown;
}
