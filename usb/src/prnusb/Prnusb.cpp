// libprnusb.so: a USB printer reached through its print queue. The queue's
// device URI names the device (serial number first, else make and model);
// the channel is the same claimed printer interface libprndev uses.
#include "ChannelTable.h"
#include "CupsQueue.h"
#include "DeviceIdReply.h"
#include "DeviceIdText.h"
#include "DeviceUri.h"
#include "UsbPrinter.h"

#include <algorithm>
#include <atomic>
#include <usb/prnusb.h>

namespace {

using usbcore::Channel;
using usbcore::Context;
using usbcore::PrinterDevice;

constexpr unsigned kWriteTimeoutMs = 60000; // as libprndev: a printer busy with its flash
constexpr std::size_t kMaxNameChars = 1024;

using usbcore::noThrow;

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD. At most kMaxNameChars
// units are read.
std::string utf8(const char16_t* s)
{
    // A null name gives an empty string, which queueDeviceUri answers with nothing, so a null
    // printer name ends as "no device".
    std::string out;
    if (!s)
        return out;
    for (std::size_t i = 0; i < kMaxNameChars && s[i]; ++i) {
        char32_t c = s[i];
        // Looking one unit ahead stops at the terminator, since 0 is outside the low range. D83D
        // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the extra step of i keeps the
        // low half from being read again as an unpaired one.
        if (c >= 0xD800 && c <= 0xDBFF && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        // The lead byte tells the length and each further byte carries six bits: U+00E9 becomes C3
        // A9, and the replacement U+FFFD becomes EF BF BD.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The connections this process holds, by handle; handles are never reused, so
// a stale handle fails instead of reaching another printer.
class ConnectionTable
{
public:
    PRNUSB_HANDLE insert(std::shared_ptr<Channel> channel)
    {
        // The atomic step gives concurrent callers different numbers. Counting starts at 1 because
        // 0 is what callers get for a failed connect, also when the table refuses the entry.
        const PRNUSB_HANDLE handle = m_next.fetch_add(1);
        return m_table.insert(handle, std::move(channel)) ? handle : 0;
    }
    std::shared_ptr<Channel> find(PRNUSB_HANDLE handle) { return m_table.find(handle); }
    std::shared_ptr<Channel> findDevice(usbcore::DeviceNumber number) { return m_table.findDevice(number); }
    std::shared_ptr<Channel> take(PRNUSB_HANDLE handle) { return m_table.take(handle); }

private:
    usbcore::ChannelTable<PRNUSB_HANDLE> m_table;
    std::atomic<PRNUSB_HANDLE> m_next { 1 };
};

ConnectionTable& connections()
{
    // Built on first use, and the language makes that first use safe between threads.
    static ConnectionTable table;
    return table;
}

std::optional<std::string> deviceIdOf(std::unique_ptr<PrinterDevice> device)
{
    // A printer this process already holds open is asked through its existing channel rather than
    // opened a second time. Otherwise the channel opened below lives only for this one question.
    if (auto open = connections().findDevice(device->deviceNumber()))
        return open->deviceId();
    auto channel = Channel::open(std::move(device));
    return channel ? channel->deviceId() : std::nullopt;
}

// The attached printer that a usb: device URI names.
std::unique_ptr<PrinterDevice> deviceForUri(const std::string& uriText)
{
    const auto uri = usbcore::parseUsbDeviceUri(uriText);
    if (!uri)
        return nullptr;
    auto ctx = Context::create();
    for (auto& device : usbcore::findPrinters(ctx)) {
        // The serial number needs no claim, so a printer busy with another
        // process is still found by it.
        std::string serial = usbcore::readSerialNumber(*device);
        // When both sides have a serial number it alone decides. With attached printers A1 and B2
        // and a URI naming B2, A1 is passed over without being opened, even if make and model are
        // equal.
        if (!uri->serial.empty() && !serial.empty()) {
            if (serial == uri->serial)
                return std::move(device);
            continue;
        }
        // deviceIdOf consumes the device it is given, so it gets a clone and the original stays
        // available to return. A printer that yields no device ID is skipped and the search goes
        // on.
        const auto id = deviceIdOf(device->clone());
        if (!id)
            continue;
        // A serial number missing from the device itself is taken from the device ID, and stays
        // empty if that has none either. uriNames then judges by maker, model and whatever serial
        // was found.
        if (serial.empty())
            serial = std::string(usbcore::deviceIdSerial(*id).value_or(""));
        if (usbcore::uriNames(*uri, usbcore::deviceIdMaker(*id).value_or(""),
                              usbcore::deviceIdModel(*id).value_or(""), serial))
            return std::move(device);
    }
    return nullptr;
}

std::unique_ptr<PrinterDevice> deviceForQueue(const char16_t* printerName)
{
    const auto uri = prnusb::queueDeviceUri(utf8(printerName));
    return uri ? deviceForUri(*uri) : nullptr;
}

} // namespace

extern "C" {

PRNUSB_HANDLE USBConnectByPrinterName(const char16_t* printerName)
{
    return noThrow(PRNUSB_HANDLE { 0 }, [&]() -> PRNUSB_HANDLE {
        // The queue is resolved afresh on each connect. Any channel the search opened to read a
        // device ID is gone before this one is opened.
        std::shared_ptr<Channel> channel = Channel::open(deviceForQueue(printerName));
        return channel ? connections().insert(std::move(channel)) : 0;
    });
}

int USBWrite(PRNUSB_HANDLE handle, const unsigned char* data, int length)
{
    return noThrow(-1, [&] {
        // The local shared pointer keeps the channel object alive until the write returns, even if
        // another thread disconnects the handle meanwhile.
        auto channel = connections().find(handle);
        // A negative length would become a huge size in the cast below. Null data is accepted only
        // with length 0.
        if (!channel || length < 0 || (!data && length > 0))
            return -1;
        return static_cast<int>(channel->write({ data, static_cast<std::size_t>(length) }, kWriteTimeoutMs));
    });
}

int USBDisconnect(PRNUSB_HANDLE handle)
{
    // The table gives up its reference here; the channel itself goes once no running call still
    // holds it.
    return noThrow(0, [&] { return connections().take(handle) ? 1 : 0; });
}

int USBReadStatus(const char16_t* printerName, PRINTER_STATUS* status)
{
    return noThrow(0, [&] {
        if (!status)
            return 0;
        // Works from the queue name and needs no handle. If this process is already connected to
        // the printer, deviceIdOf uses that connection.
        auto device = deviceForQueue(printerName);
        if (!device)
            return 0;
        const auto id = deviceIdOf(std::move(device));
        return id && prnnet::decodeStatus(id->c_str(), status) ? 1 : 0;
    });
}

int USBGetSymbolicNameByPortEx(const char16_t* portName, int, int, char16_t* buffer, int size)
{
    return noThrow(0, [&] {
        if (!buffer || size <= 0)
            return 0;
        // Emptied before the search, so a failure further down leaves an empty string instead of
        // the caller's old content.
        buffer[0] = u'\0';
        const auto device = deviceForUri(utf8(portName));
        if (!device)
            return 0;
        const std::string path = device->devicePath();
        // Equal length is refused too, because the terminator needs a place: a path of 15
        // characters needs a size of at least 16.
        if (path.size() >= static_cast<std::size_t>(size))
            return 0;
        // The path is ASCII.
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = u'\0';
        return 1;
    });
}

} // extern "C"

// Decodes text the caller already has, with the decoder USBReadStatus uses, and touches no device.
int DecodeStatusFromDeviceID(const char* deviceId, PRINTER_STATUS* status)
{
    return prnnet::decodeStatus(deviceId, status) ? 1 : 0;
}
