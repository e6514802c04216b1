#include "transfer/UsbPortLock.h"

#include "transfer/UsbQueryReply.h"

#include <QString>
#include <algorithm>
#include <array>
#include <platform/Printers.h>
#include <strings.h>

namespace {

constexpr int kPathBytes = 260;
constexpr int kReplyTimeoutMs = 3000;
// The device path and the port's device name are compared after their first
// four characters, where the two ways of naming a device differ.
constexpr std::size_t kPathCompareFrom = 4;

bool supportedDriver(const std::string& driverName)
{
    return std::any_of(std::begin(kSupportedDriverNames), std::end(kSupportedDriverNames),
                       [&](const char* n) { return driverName == n; });
}

bool samePath(const std::string& a, const std::string& b)
{
    // A name too short to have the part compared names no device.
    if (a.size() < kPathCompareFrom || b.size() < kPathCompareFrom)
        return false;
    return ::strcasecmp(a.c_str() + kPathCompareFrom, b.c_str() + kPathCompareFrom) == 0;
}

// The device the queue's port names, as a device path; empty when the USB
// library cannot tell.
std::string deviceOfPort(const BoundFunctions& f, const std::string& port)
{
    if (!f.USBGetSymbolicNameByPortEx)
        return {};
    const std::u16string wide = QString::fromStdString(port).toStdU16String();
    std::array<char16_t, kPathBytes> buffer {};
    if (!f.USBGetSymbolicNameByPortEx(wide.c_str(), 0, 0, buffer.data(), kPathBytes))
        return {};
    buffer.back() = u'\0';
    return QString::fromStdU16String(std::u16string(buffer.data())).toStdString();
}

// The direct channel of one query: the device path, the port lock, the open
// channel; whatever was taken is given back on every path.
class QueryChannel
{
public:
    QueryChannel(const UsbPortContext& context, unsigned short deviceNumber)
        : m_f(context.bound)
        , m_device(deviceNumber)
    {
        if (!m_f.DUGetDevicePath || !m_f.DUOpenConnection || !m_f.DUWriteData || !m_f.DUReadData
            || !m_f.DUCloseConnection)
            return;
        std::array<char, kPathBytes> path {};
        m_f.DUGetDevicePath(path.data(), deviceNumber);
        path.back() = '\0';
        if (LockPrinterPort(context, path.data(), m_lock) != 0)
            return;
        m_open = m_f.DUOpenConnection(deviceNumber) == 0;
    }
    ~QueryChannel()
    {
        if (m_open)
            m_f.DUCloseConnection(m_device);
        m_lock.reset();
    }
    QueryChannel(const QueryChannel&) = delete;
    QueryChannel& operator=(const QueryChannel&) = delete;

    // Sends the command and reads the reply of exactly the buffer's size.
    bool exchange(const unsigned char (&command)[10], unsigned char* reply, int replySize)
    {
        return m_open && m_f.DUWriteData(command, sizeof command, 0, m_device) == 0
            && m_f.DUReadData(reply, replySize, kReplyTimeoutMs, m_device) == 0;
    }

private:
    const BoundFunctions& m_f;
    unsigned short m_device;
    PortLock m_lock;
    bool m_open = false;
};

void clear(char* out, std::size_t size)
{
    if (out && size)
        out[0] = '\0';
}

} // namespace

std::string PortLockName(const std::string& portName)
{
    return "Global\\QMC-Port-" + portName;
}

int LockPrinterPort(const UsbPortContext& context, const char* devicePath, PortLock& lock)
{
    const auto printers = platform::localPrinters(context.printServer);
    if (!printers || printers->empty())
        return 0;
    const std::string path = devicePath ? devicePath : "";
    for (const platform::LocalPrinter& p : *printers) {
        if (!supportedDriver(p.driverName) || !platform::isUsbPort(p.portName))
            continue;
        if (!samePath(deviceOfPort(context.bound, p.portName), path))
            continue;
        // The first queue on the device decides the name; later ones are not looked at.
        PortLock taken;
        if (platform::NamedLock::tryAcquireGlobal(PortLockName(p.portName), context.lockFolder, taken)
            != platform::NamedLock::Result::Acquired)
            return 1;
        lock = std::move(taken);
        return 0;
    }
    return 0;
}

bool QueryDeviceInfo(const UsbPortContext& context, unsigned short deviceNumber, char* serial,
                     std::size_t serialSize, char* firmware, std::size_t firmwareSize, char* variant,
                     std::size_t variantSize)
{
    clear(serial, serialSize);
    clear(firmware, firmwareSize);
    QueryChannel channel(context, deviceNumber);
    std::array<unsigned char, kDeviceInfoReplySize> reply {};
    return channel.exchange(kDeviceInfoCommand, reply.data(), static_cast<int>(reply.size()))
        && ParseDeviceInfoReply(reply.data(), reply.size(), serial, serialSize, firmware, firmwareSize,
                                variant, variantSize);
}

bool QueryPrinterName(const UsbPortContext& context, unsigned short deviceNumber, char* name,
                      std::size_t nameSize)
{
    clear(name, nameSize);
    QueryChannel channel(context, deviceNumber);
    std::array<unsigned char, kPrinterNameReplySize> reply {};
    return channel.exchange(kPrinterNameCommand, reply.data(), static_cast<int>(reply.size()))
        && ParsePrinterNameReply(reply.data(), reply.size(), name, nameSize);
}
