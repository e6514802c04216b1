// The print system's local printers, the stand-in for the spooler's list of
// installed printers with their driver and port names.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

struct LocalPrinter
{
    std::string name; // the queue's name
    std::string driverName; // its make and model
    std::string portName; // its device URI
};

// The local queues (no classes, no remote queues) in the scheduler's order.
// `server` names the scheduler (a socket path or host[:port]); empty means the
// print system's default (CUPS_SERVER, client.conf, the local socket).
// nullopt when the scheduler cannot be asked; an empty list when it has none.
std::optional<std::vector<LocalPrinter>> localPrinters(const std::string& server = {});

// Whether a port names a USB device: a "usb:" URI, in any case.
bool isUsbPort(const std::string& portName);

} // namespace platform
