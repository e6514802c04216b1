// The print system's side of libprnusb: the device URI of a print queue.
#pragma once

#include <optional>
#include <string>

namespace prnusb {

// The device URI of the local queue of that name (the scheduler named by
// CUPS_SERVER or the client configuration); nothing when there is no such
// queue or the scheduler does not answer within its bound (10 s for the
// connect and for the exchange).
std::optional<std::string> queueDeviceUri(const std::string& queueName);

} // namespace prnusb
