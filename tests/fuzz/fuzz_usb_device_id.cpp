// Feeds arbitrary bytes to what the USB libraries read from a printer and a
// print queue: the GET_DEVICE_ID reply, the device-ID keys, and a usb: URI.
#include "DeviceIdReply.h"
#include "DeviceUri.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    if (const auto id = usbcore::parseDeviceIdReply(bytes)) {
        // The text never holds more than arrived after the length field.
        if (size < 2 || id->size() > size - 2)
            std::abort();
        usbcore::deviceIdModel(*id);
        usbcore::deviceIdMaker(*id);
        usbcore::deviceIdSerial(*id);
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto uri = usbcore::parseUsbDeviceUri(text)) {
        if (uri->make.empty() || uri->make.size() + uri->model.size() + uri->serial.size() > size)
            std::abort();
        usbcore::uriNames(*uri, "Morvath", "MV-5100", "SIM00001");
    }
    return 0;
}
