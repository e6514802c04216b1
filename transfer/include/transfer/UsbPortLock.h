// The lock that keeps two users of the direct USB channel off one printer, and
// the two direct-channel queries (serial number, firmware version and variant
// code; printer name). The lock is tied to the printer's print queue port, so
// other processes that use the same name are kept off too.
#pragma once

#include <binding/BoundLibraries.h>
#include <cstddef>
#include <memory>
#include <platform/NamedLock.h>
#include <string>

// What the lock and the queries are given: the bound library functions, the
// print system to ask for its queues and the folder of the shared locks.
struct UsbPortContext
{
    const BoundFunctions& bound;
    std::string printServer; // empty: the print system's default
    std::string lockFolder; // empty: the system's folder of shared locks
};

// Released by destroying it (or reset()).
using PortLock = std::unique_ptr<platform::NamedLock>;

// Driver names (queue make-and-model) of the printers the lock is taken for.
inline constexpr const char* kSupportedDriverNames[] = {
    "Quillar K480nf Color MFP",
    "Quillar K480nfw Color MFP",
    "Quillar K480nf Color MFP XPS",
};

// The lock's name for a queue's port.
std::string PortLockName(const std::string& portName);

// Takes the lock of the queue whose USB port is the device at `devicePath`
// (as DUGetDevicePath gives it). 0: go on, holding `lock` when a queue matched
// (left as it was otherwise); 1: the port is busy or the lock could not be made.
int LockPrinterPort(const UsbPortContext& context, const char* devicePath, PortLock& lock);

// Serial number, firmware version and variant code (at most 31 characters each)
// over the direct channel. False when the port is busy, the channel does not
// open, the exchange fails or the reply is refused; serial and firmware are then
// empty.
bool QueryDeviceInfo(const UsbPortContext& context, unsigned short deviceNumber, char* serial,
                     std::size_t serialSize, char* firmware, std::size_t firmwareSize, char* variant,
                     std::size_t variantSize);

// The printer's name (at most 31 characters) over the direct channel; false as
// above, the name then empty.
bool QueryPrinterName(const UsbPortContext& context, unsigned short deviceNumber, char* name,
                      std::size_t nameSize);
