// Simulated USB printers for the real libusb, served through a umockdev test
// bed in this process. The process must run with umockdev's preload
// (umockdev-wrapper); programs started from it see the printers too.
//
// Each printer answers what libusb asks of a device node: descriptors,
// GET_DEVICE_ID, claim and release with the kernel's printer driver detached
// and attached again, bulk out (the firmware stream, taken apart and recorded
// as prnsim's raw port does, or a direct-channel query) and bulk in (the
// query's reply). The ioctls are handled on umockdev's worker thread.
// One simulator at a time per process: the test bed names itself to the
// preload through the process's environment (UMOCKDEV_DIR).
#pragma once

#include "prnusbsim/DirectChannel.h"
#include "prnusbsim/UsbSimConfig.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace prnusbsim {

struct AttachedPrinter
{
    std::string name;
    uint8_t bus = 0;
    uint8_t address = 0;
    std::string devNode; // /dev/bus/usb/BBB/DDD
    std::string serial;
};

class UsbSimulator
{
public:
    // Creates the test bed and attaches the printers; each records under
    // <outDir>/<name>. Throws std::runtime_error (no preload, a folder that
    // cannot be written, a device umockdev refuses).
    UsbSimulator(const std::vector<UsbPrinterSettings>& printers, const std::string& outDir);
    // Removes the test bed's folder.
    ~UsbSimulator();
    UsbSimulator(const UsbSimulator&) = delete;
    UsbSimulator& operator=(const UsbSimulator&) = delete;

    // The test bed's root: UMOCKDEV_DIR for programs started by other means.
    std::string rootDir() const;
    std::vector<AttachedPrinter> printers() const;
    // One line per printer: "<name> <bus> <address> <devnode> <serial>".
    std::string readyText() const;

    // Unplugging removes the device (uevent "remove"); what is waiting on it
    // fails with "no device". Plugging in adds it again at the same address.
    void unplug(const std::string& name);
    void plugIn(const std::string& name);
    void unplugAll();
    void plugInAll();
    // Replaces a printer's USB faults.
    void setUsbFaults(const std::string& name, const UsbFaults& faults);
    // A fresh reading of the configuration file: each printer of the same
    // name takes over the values that changed since the last reading (state,
    // error bytes, versions, faults, ...); others are ignored.
    void reload(const std::vector<UsbPrinterSettings>& fresh);

    // True when the process runs with umockdev's preload.
    static bool preloadActive();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace prnusbsim
