// libprndev.so: the direct channel to a USB printer, named by its device
// number. The exports carry no handle, so the library keeps the open channels
// in one table keyed by device number; everything else lives for one call.
#include "ChannelTable.h"
#include "DeviceIdReply.h"
#include "UsbPrinter.h"

#include <algorithm>
#include <cstring>
#include <usb/prndev.h>

namespace {

using usbcore::Channel;
using usbcore::Context;
using usbcore::DeviceNumber;

// A write that makes no progress for this long fails; a printer busy
// programming its flash may hold a transfer back for a few seconds.
constexpr unsigned kWriteTimeoutMs = 60000;
constexpr std::size_t kDeviceIdBufferSize = 512;
constexpr std::size_t kPathBufferSize = 260;

using usbcore::noThrow;
using ChannelTable = usbcore::ChannelTable<DeviceNumber>;

ChannelTable& channels()
{
    static ChannelTable table;
    return table;
}

// The device ID through this process's open channel, else through a channel
// opened for this one request.
std::optional<std::string> readDeviceId(std::unique_ptr<usbcore::PrinterDevice> device)
{
    if (!device)
        return std::nullopt;
    if (auto open = channels().find(device->deviceNumber()))
        return open->deviceId();
    auto channel = Channel::open(std::move(device));
    return channel ? channel->deviceId() : std::nullopt;
}

void copyText(const std::string& text, char* out, std::size_t size)
{
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

int enumerate(unsigned short vid, unsigned short pid, const char* modelNames, DU_ENUM_CALLBACK callback)
{
    if (!callback)
        return 0;
    auto ctx = Context::create();
    int reported = 0;
    for (auto& device : usbcore::findPrinters(ctx, vid, pid)) {
        const DeviceNumber number = device->deviceNumber();
        // A printer whose device ID cannot be read (another process holds its
        // channel) cannot be matched against the model list and is left out.
        const auto id = readDeviceId(std::move(device));
        if (!id)
            continue;
        const auto model = usbcore::deviceIdModel(*id);
        if (!usbcore::modelListed(modelNames, model.value_or(std::string_view {})))
            continue;
        callback(id->c_str(), number);
        ++reported;
    }
    return reported;
}

} // namespace

extern "C" {

int DUEnumPrinterEx(unsigned short vid, unsigned short pid, const char* modelNames, DU_ENUM_CALLBACK callback)
{
    return noThrow(0, [&] { return enumerate(vid, pid, modelNames, callback); });
}

int DUEnumPrinter(unsigned short vid, unsigned short pid, DU_ENUM_CALLBACK callback)
{
    return noThrow(0, [&] { return enumerate(vid, pid, nullptr, callback); });
}

int DUGetDeviceID(char* buffer512, unsigned short deviceNumber)
{
    return noThrow(0, [&] {
        if (!buffer512)
            return 0;
        buffer512[0] = '\0';
        std::optional<std::string> id;
        if (auto open = channels().find(deviceNumber))
            id = open->deviceId();
        else
            id = readDeviceId(usbcore::findPrinter(Context::create(), deviceNumber));
        if (!id)
            return 0;
        copyText(*id, buffer512, kDeviceIdBufferSize);
        return 1;
    });
}

int DUGetDevicePath(char* buffer260, unsigned short deviceNumber)
{
    return noThrow(0, [&] {
        if (!buffer260)
            return 0;
        buffer260[0] = '\0';
        std::string path;
        if (auto open = channels().find(deviceNumber)) {
            path = open->device().devicePath();
        } else if (auto device = usbcore::findPrinter(Context::create(), deviceNumber)) {
            path = device->devicePath();
        }
        if (path.empty())
            return 0;
        copyText(path, buffer260, kPathBufferSize);
        return 1;
    });
}

int DUOpenConnection(unsigned short deviceNumber)
{
    return noThrow(1, [&] {
        // One channel per printer and process: a second open fails.
        if (channels().find(deviceNumber))
            return 1;
        std::shared_ptr<Channel> channel
            = Channel::open(usbcore::findPrinter(Context::create(), deviceNumber));
        if (!channel || !channels().insert(deviceNumber, std::move(channel)))
            return 1;
        return 0;
    });
}

int DUWriteData(const unsigned char* data, int length, int /*reserved*/, unsigned short deviceNumber)
{
    return noThrow(1, [&] {
        if (length < 0 || (!data && length > 0))
            return 1;
        auto channel = channels().find(deviceNumber);
        if (!channel)
            return 1;
        const auto n = static_cast<std::size_t>(length);
        return channel->write({ data, n }, kWriteTimeoutMs) == n ? 0 : 1;
    });
}

int DUReadData(unsigned char* buffer, int length, int timeoutMs, unsigned short deviceNumber)
{
    return noThrow(1, [&] {
        if (!buffer || length <= 0)
            return 1;
        auto channel = channels().find(deviceNumber);
        if (!channel)
            return 1;
        const unsigned wait = static_cast<unsigned>(std::max(timeoutMs, 0));
        return channel->readFull({ buffer, static_cast<std::size_t>(length) }, wait) ? 0 : 1;
    });
}

int DUCloseConnection(unsigned short deviceNumber)
{
    return noThrow(1, [&] { return channels().take(deviceNumber) ? 0 : 1; });
}

} // extern "C"
