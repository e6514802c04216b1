/*
 * Turns the command line and an optional configuration file into the list of printers to simulate.
 * Options from either source go through applyUsbOption first, and what it declines is left to
 * prnsim's printer options. Command-line options build the defaults, each section of the file
 * starts from a copy of them, and finishUsbPrinters comes last, since it needs the whole list to
 * find duplicates and to fill in what was left open. Bad input ends in a ConfigError.
 */
#include "prnusbsim/UsbSimConfig.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <platform/CommandLine.h>
#include <set>

namespace prnusbsim {

using prnsim::lower;
using prnsim::splitList;
using prnsim::trim;

namespace {

constexpr std::size_t kMaxText = 255;

// Reads an unsigned number from 0 to max, with blanks around it ignored. Signs, inner blanks and
// other stray characters are errors.
uint64_t number(std::string_view key, std::string_view value, uint64_t max, int base = 10)
{
    std::string v(trim(value));
    // The prefix is optional: "0x1209" and "1209" read the same. A bare "0x" becomes empty and is
    // refused below.
    if (base == 16 && (v.rfind("0x", 0) == 0 || v.rfind("0X", 0) == 0))
        v = v.substr(2);
    // 20 digits are as many as the largest 64-bit value has in decimal; leading zeros count
    // towards them.
    if (v.empty() || v.size() > 20)
        throw ConfigError("bad value for " + std::string(key) + ": \"" + std::string(value) + "\"");
    uint64_t out = 0;
    for (char c : v) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
            d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (d < 0)
            throw ConfigError("bad value for " + std::string(key) + ": \"" + std::string(value) + "\"");
        // Tests before multiplying, so out cannot overflow even when max is UINT64_MAX. For max
        // 127 and the text "128", out is 12 at the digit 8, and (127 - 8) / 10 is 11, so it is
        // refused; "127" gives 12 against 12 and passes.
        if (out > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            throw ConfigError(std::string(key) + " must be at most " + std::to_string(max));
        out = out * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return out;
}

// Texts go into string descriptors and sysfs attributes: printable ASCII.
std::string text(std::string_view key, std::string_view value)
{
    if (value.size() > kMaxText)
        throw ConfigError(std::string(key) + " is longer than " + std::to_string(kMaxText) + " bytes");
    for (char c : value) {
        // Bytes from 0x80 up fail one of the two range tests whether char is signed or not. A
        // backslash would start an escape in the device description given to umockdev.
        if (c < 0x20 || c > 0x7E || c == '\\')
            throw ConfigError(std::string(key) + " takes printable ASCII without '\\'");
    }
    return std::string(value);
}

} // namespace

namespace {

using prnsim::FaultArgument;
using prnsim::FaultRow;

// In the order a printer's faults are listed.
constexpr FaultRow<UsbFaults> kUsbFaultRows[] = {
    prnsim::flagFault<UsbFaults, &UsbFaults::queryStatus>(
        { .name = "query-status", .effect = "both query replies carry status 1" }),
    prnsim::flagFault<UsbFaults, &UsbFaults::fwControl>(
        { .name = "fw-control",
          .effect = "the firmware version of the information reply ends with a bell (0x07)" }),
    prnsim::flagFault<UsbFaults, &UsbFaults::longSerial>(
        { .name = "long-serial", .effect = "the serial number of the information reply has 32 characters" }),
    prnsim::flagFault<UsbFaults, &UsbFaults::noClaim>(
        { .name = "no-claim",
          .effect = "the printer interface cannot be claimed: the channel does not open" }),
    prnsim::numberFault<UsbFaults, &UsbFaults::writeFailAfter>(
        { .name = "write-fail",
          .argument = FaultArgument::Required,
          .argumentName = "N",
          .max = UINT64_MAX,
          .effect
          = "after N stream bytes of a channel, bulk out stalls (EPIPE), also every later write of that "
            "channel; the transfer that crosses N delivers the bytes up to N" }),
    prnsim::numberFault<UsbFaults, &UsbFaults::unplugAfter>(
        { .name = "unplug",
          .argument = FaultArgument::Required,
          .argumentName = "N",
          .max = UINT64_MAX,
          .effect = "after N stream bytes of a channel the device is unplugged: that transfer ends with \"no "
                    "device\" after delivering the bytes up to N, and the device leaves the bus" }),
    prnsim::noneFault<UsbFaults>(),
};

// The one table behind parsing, describing and the help text, so a new row shows up in all three.
constexpr prnsim::FaultTable<UsbFaults> kUsbFaults("usb fault", kUsbFaultRows);

} // namespace

const prnsim::FaultTable<UsbFaults>& usbFaultTable()
{
    return kUsbFaults;
}

void addUsbFaults(UsbFaults& faults, std::string_view textValue)
{
    kUsbFaults.add(faults, textValue);
}

std::string describeUsbFaults(const UsbFaults& f)
{
    return kUsbFaults.describe(f);
}

// Returns true when the key was a USB option and is now stored, false when the caller should treat
// it as a printer option. A bad value throws. Keys match in any letter case.
bool applyUsbOption(UsbPrinterSettings& p, std::string_view keyText, std::string_view value)
{
    const std::string key = lower(keyText);
    if (key == "vid") {
        p.vendorId = static_cast<uint16_t>(number(key, value, 0xFFFF, 16));
    } else if (key == "pid") {
        p.productId = static_cast<uint16_t>(number(key, value, 0xFFFF, 16));
    } else if (key == "bus") {
        p.bus = static_cast<uint8_t>(number(key, value, 255));
        if (p.bus == 0)
            throw ConfigError("bus counts from 1");
    } else if (key == "address") {
        // 0 is let through, unlike for the bus: it stands for "not given", and finishUsbPrinters
        // then picks an address.
        p.address = static_cast<uint8_t>(number(key, value, 127));
    } else if (key == "serial") {
        p.serial = text(key, value);
    } else if (key == "usb-name") {
        p.usbName = text(key, value);
    } else if (key == "usb-fault") {
        addUsbFaults(p.faults, value);
    } else if (key == "mfg" || key == "model") {
        // Also the device's string descriptors and sysfs attributes: checked
        // here, set as a printer option.
        text(key, value);
        return false;
    } else {
        return false;
    }
    return true;
}

// Reads the file once through prnsim, which hands each key to the callback with the index of its
// section; the USB half is gathered here and the printer half is joined to it afterwards.
std::vector<UsbPrinterSettings> readUsbConfigFile(const std::string& path, const UsbPrinterSettings& defaults)
{
    std::vector<UsbPrinterSettings> usb;
    const auto printers = prnsim::readConfigFile(
        path, defaults.printer, [&](std::size_t index, std::string_view key, std::string_view value) {
            // A section may have passed no key to this callback yet: if the first one comes from
            // index 2, three copies of the defaults are added.
            while (usb.size() <= index)
                usb.push_back(defaults);
            return applyUsbOption(usb[index], key, value);
        });
    // Covers trailing sections that set nothing here, so that both lists have the same length
    // before they are joined by index.
    usb.resize(printers.size(), defaults);
    for (std::size_t i = 0; i < printers.size(); ++i)
        usb[i].printer = printers[i];
    return usb;
}

void finishUsbPrinters(std::vector<UsbPrinterSettings>& printers)
{
    std::set<std::string> names;
    std::set<std::pair<int, int>> taken;
    // Explicit addresses are collected for the whole list before any is handed out. If the first
    // printer names none and the second asks for address 2 on the same bus, the first gets 3 and
    // not a clash.
    for (const auto& p : printers) {
        if (!names.insert(p.printer.name).second)
            throw ConfigError("two printers are named \"" + p.printer.name + "\"");
        if (p.address != 0 && !taken.insert({ p.bus, p.address }).second)
            throw ConfigError("two printers use bus " + std::to_string(p.bus) + " address "
                              + std::to_string(p.address));
    }
    for (std::size_t i = 0; i < printers.size(); ++i) {
        auto& p = printers[i];
        // Address 1 is the bus's root hub.
        for (int a = 2; p.address == 0 && a <= 127; ++a) {
            // The insert both tests and reserves the address; the loop ends as soon as one is
            // assigned.
            if (taken.insert({ p.bus, a }).second)
                p.address = static_cast<uint8_t>(a);
        }
        // Still 0 means that all 126 addresses from 2 to 127 of this bus are taken.
        if (p.address == 0)
            throw ConfigError("bus " + std::to_string(p.bus) + " is full");
        if (p.address == 1)
            throw ConfigError("address 1 is the root hub's");
        if (p.serial.empty()) {
            // The position counts from 1 and is padded to five digits: the first printer gets
            // SIM00001, the thirteenth SIM00013.
            const std::string n = std::to_string(i + 1);
            p.serial = "SIM" + std::string(n.size() < 5 ? 5 - n.size() : 0, '0') + n;
        }
        if (p.usbName.empty())
            p.usbName = p.printer.name;
    }
}

namespace {

// The keys applyUsbOption takes on top of the printer options.
bool isUsbOption(std::string_view keyText)
{
    const std::string key = lower(keyText);
    // Has to match the keys of applyUsbOption: one that is missing here would work in the
    // configuration file but not be recognized on the command line.
    for (const char* k : { "vid", "pid", "bus", "address", "serial", "usb-name", "usb-fault" }) {
        if (key == k)
            return true;
    }
    return prnsim::isPrinterOption(key);
}

} // namespace

UsbSimConfig parseUsbCommandLine(const std::vector<std::string>& args)
{
    UsbSimConfig config;
    bool faultsGiven = false;
    platform::CommandLine line;
    line.value("--config", config.configFile)
        .value("--out", config.outDir, { .needs = "a folder", .nonEmpty = true })
        .value("--ready-file", config.readyFile)
        .family(isUsbOption,
                [&](std::string_view key, const std::string& value) {
                    if (applyUsbOption(config.defaults, key, value))
                        return std::string();
                    // The first fault of the command line replaces the built-in ones.
                    if (key == "fault" && !faultsGiven) {
                        // Only the first --fault clears the list; later ones leave in place what
                        // the earlier ones set.
                        faultsGiven = true;
                        config.defaults.printer.faults = prnsim::Faults {};
                    }
                    prnsim::applyPrinterOption(config.defaults.printer, key, value);
                    return std::string();
                })
        .rest(config.command);
    const platform::CommandLine::Result read = line.parse(args);
    if (read.kind == platform::CommandLine::Result::Kind::UsageError)
        throw ConfigError(read.problem);
    config.help = read.kind == platform::CommandLine::Result::Kind::Help;
    config.version = read.kind == platform::CommandLine::Result::Kind::Version;
    // Returns before the configuration file is read, so help and version work even with a bad
    // file; printers stays empty.
    if (config.help || config.version)
        return config;
    // Without a file there is exactly one printer, made of the defaults alone.
    if (config.configFile.empty())
        config.printers.push_back(config.defaults);
    else
        config.printers = readUsbConfigFile(config.configFile, config.defaults);
    // The defaults reach every section, so --address 5 with two sections on one bus is refused
    // here as a duplicate.
    finishUsbPrinters(config.printers);
    return config;
}

// The fault list is generated from the table, while the defaults in parentheses are plain text and
// must be changed by hand along with the real ones.
std::string usbUsageText()
{
    return std::string(R"(usage: umockdev-wrapper prnusbsim [OPTIONS] [-- PROGRAM [ARGS...]]
       prnusbsim --help | --version

Simulates USB printers of the family for programs that use libusb, through
umockdev. With a program: runs it with the printers attached, serves them
until it ends, and exits with its exit code. Without: serves until SIGTERM.

  --config FILE        printers from [printer NAME] sections (options below
                       are then the defaults of every section)
  --out DIR            where each printer records what it receives (prnusbsim-out)
  --ready-file PATH    written once the printers are attached

Printer options (also keys of the configuration file):
  --name NAME          printer name and folder under --out (printer)
  --vid HEX --pid HEX  vendor and product numbers (1209, 0001)
  --bus N --address N  where the device sits (1, next free from 2)
  --serial TEXT        serial number (SIM<position>)
  --usb-name TEXT      name in the device-name reply (the printer name)
  --mfg TEXT --model TEXT               device ID, manufacturer and product strings
  --state N --error-class N --error-code N --fw-version TEXT --variant TEXT
  --new-version TEXT --ready-state N --update-time MS
  --dlerror-class N --dlerror-code N    as prnsim
  --fault dlerror=K    download error after file K (as prnsim)
  --usb-fault NAME[=N] repeatable, or a comma-separated list (USB faults below)

USB faults:
)") + kUsbFaults.help(23)
        + R"(
Signals: SIGUSR1 unplugs every printer, SIGUSR2 plugs them in again, SIGHUP
re-reads the configuration file's values (as prnsim), SIGTERM/SIGINT end
serving (the program, if any, is ended too).
)";
}

} // namespace prnusbsim
