// The device URI of a print queue on a USB printer, as the print system's usb
// backend writes it: usb://MAKE/MODEL?serial=NUMBER&interface=N.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace usbcore {

struct UsbDeviceUri
{
    std::string make; // percent-decoded
    std::string model;
    std::string serial; // empty: the URI names none
};

// Nothing unless the text is a usb: URI with a make.
std::optional<UsbDeviceUri> parseUsbDeviceUri(std::string_view uri);

// True when the URI names a device with this identity: the same serial number
// when the URI has one, else the same make and model (compared without regard
// to case).
bool uriNames(const UsbDeviceUri& uri, std::string_view make, std::string_view model,
              std::string_view serial);

} // namespace usbcore
