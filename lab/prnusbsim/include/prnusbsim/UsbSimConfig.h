// Settings of the simulated USB printers: a printer of prnsim (device ID,
// status, firmware, package faults) plus what makes it a USB device.
#pragma once

#include "prnsim/Config.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace prnusbsim {

using prnsim::ConfigError;

struct UsbFaults
{
    bool queryStatus = false; // direct-channel replies carry status 1
    bool fwControl = false; // the firmware text of the device-information reply holds a control character
    bool longSerial = false; // the reply's serial number has 32 characters
    bool noClaim = false; // the printer interface cannot be claimed (the channel does not open)
    std::optional<uint64_t> writeFailAfter; // bulk out stalls after N bytes of a channel
    std::optional<uint64_t> unplugAfter; // the device goes away after N bytes of a channel

    bool operator==(const UsbFaults&) const = default;
};

// The USB faults: how each is written, what it does, how it is set.
const prnsim::FaultTable<UsbFaults>& usbFaultTable();

// Adds one fault or a comma-separated list; "none" clears them. Throws ConfigError.
void addUsbFaults(UsbFaults& faults, std::string_view text);
// The faults that are on, as they are written ("no-claim,unplug=9"), or "none".
std::string describeUsbFaults(const UsbFaults& faults);

struct UsbPrinterSettings
{
    prnsim::PrinterSettings printer; // name, mfg, model, state, versions, fault dlerror=K, ...
    uint16_t vendorId = 0x1209;
    uint16_t productId = 0x0001;
    uint8_t bus = 1;
    uint8_t address = 0; // 0: the next free one on the bus, from 2
    std::string serial; // empty: "SIM" and the printer's position, 5 digits
    std::string usbName; // name in the device-name reply; empty: the printer's name
    UsbFaults faults;
};

struct UsbSimConfig
{
    std::string configFile;
    std::string outDir = "prnusbsim-out";
    std::string readyFile;
    UsbPrinterSettings defaults;
    std::vector<UsbPrinterSettings> printers;
    std::vector<std::string> command; // after "--": the program to run
    bool help = false;
    bool version = false;
};

// Sets one USB option by its name without dashes; false when the key is not
// a USB option. Throws ConfigError for a bad value.
bool applyUsbOption(UsbPrinterSettings& printer, std::string_view key, std::string_view value);

// Reads the command line (argv[0] excluded). Throws ConfigError.
UsbSimConfig parseUsbCommandLine(const std::vector<std::string>& args);

// Printers from a configuration file of "[printer NAME]" sections, each
// starting from the defaults. Throws ConfigError.
std::vector<UsbPrinterSettings> readUsbConfigFile(const std::string& path,
                                                  const UsbPrinterSettings& defaults);

// Fills in addresses and serial numbers and checks the whole (unique names,
// addresses). Throws ConfigError.
void finishUsbPrinters(std::vector<UsbPrinterSettings>& printers);

std::string usbUsageText();

} // namespace prnusbsim
