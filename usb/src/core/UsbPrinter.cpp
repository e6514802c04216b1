/*
 * Finds USB printers through libusb and exchanges data with them. A scan turns each suitable
 * device into a PrinterDevice, and opening a Channel consumes that object and claims its
 * interface. Ownership runs in one chain: the channel owns the device, and the device shares the
 * context, so libusb stays initialised until the last of them is gone. The interface numbers and
 * endpoints picked during the scan are what the channel later uses for claiming, transfers and the
 * device ID request.
 */
#include "UsbPrinter.h"

#include "DeviceIdReply.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <libusb.h>

namespace usbcore {

namespace {

constexpr uint8_t kPrinterClass = 7;
// Device to host, class request, to the interface.
constexpr uint8_t kGetDeviceIdRequestType = 0xA1;

struct ConfigDeleter
{
    void operator()(libusb_config_descriptor* c) const { libusb_free_config_descriptor(c); }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigDeleter>;

struct DeviceListDeleter
{
    // The 1 also drops the list's reference on each device; a PrinterDevice survives this because
    // it took its own.
    void operator()(libusb_device** list) const { libusb_free_device_list(list, 1); }
};
using DeviceList = std::unique_ptr<libusb_device*, DeviceListDeleter>;

// The active configuration, else the first one (a device that is not yet
// configured).
std::pair<ConfigPtr, uint8_t> configOf(libusb_device* device)
{
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) == 0 && config) {
        ConfigPtr owned(config);
        libusb_device_descriptor desc {};
        uint8_t index = 0;
        if (libusb_get_device_descriptor(device, &desc) == 0) {
            // The device ID request needs the configuration's zero-based index, while the active
            // descriptor carries only its bConfigurationValue, so the index is found by comparing
            // values. A sole configuration with value 1, for example, has index 0. If none
            // matches, index 0 is used.
            for (uint8_t i = 0; i < desc.bNumConfigurations; ++i) {
                libusb_config_descriptor* c = nullptr;
                if (libusb_get_config_descriptor(device, i, &c) == 0 && c) {
                    // Compared before the descriptor is freed, since c is invalid afterwards.
                    const bool same = c->bConfigurationValue == owned->bConfigurationValue;
                    libusb_free_config_descriptor(c);
                    if (same) {
                        index = i;
                        break;
                    }
                }
            }
        }
        return { std::move(owned), index };
    }
    if (libusb_get_config_descriptor(device, 0, &config) == 0 && config)
        return { ConfigPtr(config), 0 };
    return { nullptr, 0 };
}

// The first printer-class setting with a bulk-out endpoint; a bidirectional
// one (with bulk in) is preferred.
std::optional<PrinterInterface> printerInterfaceOf(libusb_device* device)
{
    auto [config, index] = configOf(device);
    if (!config)
        return std::nullopt;
    std::optional<PrinterInterface> best;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& intf = config->interface[i];
        for (int a = 0; a < intf.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = intf.altsetting[a];
            if (alt.bInterfaceClass != kPrinterClass)
                continue;
            PrinterInterface p;
            p.configIndex = index;
            p.interfaceNumber = alt.bInterfaceNumber;
            p.altSetting = alt.bAlternateSetting;
            // Keeps the first bulk endpoint of each direction. Zero can mean "none yet" because
            // endpoint 0 is the control endpoint and never bulk; 0x81 would be an input, 0x02 an
            // output.
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                    continue;
                if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN) {
                    if (!p.endpointIn)
                        p.endpointIn = ep.bEndpointAddress;
                } else if (!p.endpointOut) {
                    p.endpointOut = ep.bEndpointAddress;
                }
            }
            if (!p.endpointOut)
                continue;
            // Replaces an earlier choice only to gain an input endpoint, so descriptor order
            // settles ties. If setting 0 has output only and settings 1 and 2 have both, setting 1
            // wins.
            if (!best || (!best->endpointIn && p.endpointIn))
                best = p;
        }
    }
    return best;
}

} // namespace

std::shared_ptr<Context> Context::create()
{
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0 || !ctx)
        return nullptr;
    // The constructor is private, so std::make_shared could not call it.
    return std::shared_ptr<Context>(new Context(ctx));
}

Context::~Context()
{
    libusb_exit(m_ctx);
}

// Takes its own reference on the device, so the caller may free the device list it came from.
PrinterDevice::PrinterDevice(std::shared_ptr<Context> ctx, libusb_device* device, uint16_t vid, uint16_t pid,
                             const PrinterInterface& iface)
    : m_ctx(std::move(ctx))
    , m_device(libusb_ref_device(device))
    , m_vid(vid)
    , m_pid(pid)
    , m_iface(iface)
{
}

PrinterDevice::~PrinterDevice()
{
    // This body runs before m_ctx is released, so the device is let go while its context still
    // exists.
    libusb_unref_device(m_device);
}

std::unique_ptr<PrinterDevice> PrinterDevice::clone() const
{
    // The constructor adds a reference of its own, so the copy and this object can be destroyed in
    // either order.
    return std::make_unique<PrinterDevice>(m_ctx, m_device, m_vid, m_pid, m_iface);
}

uint8_t PrinterDevice::busNumber() const
{
    return libusb_get_bus_number(m_device);
}

uint8_t PrinterDevice::address() const
{
    return libusb_get_device_address(m_device);
}

DeviceNumber PrinterDevice::deviceNumber() const
{
    // Bus 3, address 7 gives 3 * 256 + 7 = 775. The largest result, 65535, still fits the 16-bit
    // type.
    return static_cast<DeviceNumber>(busNumber() * 256u + address());
}

std::string PrinterDevice::devicePath() const
{
    std::array<char, 32> path {};
    std::snprintf(path.data(), path.size(), "/dev/bus/usb/%03u/%03u", unsigned { busNumber() },
                  unsigned { address() });
    return path.data();
}

std::vector<std::unique_ptr<PrinterDevice>>
findPrinters(const std::shared_ptr<Context>& ctx, std::optional<uint16_t> vid, std::optional<uint16_t> pid)
{
    std::vector<std::unique_ptr<PrinterDevice>> out;
    // Lets callers pass the result of Context::create() unchecked; a failed start looks like a bus
    // without printers.
    if (!ctx)
        return out;
    libusb_device** raw = nullptr;
    // A negative count is a libusb error code, not a size.
    const ssize_t count = libusb_get_device_list(ctx->get(), &raw);
    if (count < 0 || !raw)
        return out;
    DeviceList list(raw);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device* device = raw[i];
        libusb_device_descriptor desc {};
        if (libusb_get_device_descriptor(device, &desc) != 0)
            continue;
        // Vendor and product are tested separately, so either filter can be given alone.
        if ((vid && desc.idVendor != *vid) || (pid && desc.idProduct != *pid))
            continue;
        if (const auto iface = printerInterfaceOf(device))
            out.push_back(
                std::make_unique<PrinterDevice>(ctx, device, desc.idVendor, desc.idProduct, *iface));
    }
    // Bus order, so every caller lists printers alike.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a->deviceNumber() < b->deviceNumber(); });
    return out;
}

std::unique_ptr<PrinterDevice> findPrinter(const std::shared_ptr<Context>& ctx, DeviceNumber number)
{
    for (auto& p : findPrinters(ctx)) {
        // The move is needed because p is a reference into the vector; the remaining devices are
        // released with it.
        if (p->deviceNumber() == number)
            return std::move(p);
    }
    return nullptr;
}

// Each step undoes the earlier ones if it fails, so a null result leaves no handle open. The
// device passed in is consumed either way.
std::unique_ptr<Channel> Channel::open(std::unique_ptr<PrinterDevice> device)
{
    if (!device)
        return nullptr;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device->device(), &handle) != 0 || !handle)
        return nullptr;
    const PrinterInterface& iface = device->printerInterface();
    bool reattach = false;
    // Only 1 means a kernel driver is bound. Zero and error codes, such as on platforms without
    // this query, go straight to the claim, which then decides.
    if (libusb_kernel_driver_active(handle, iface.interfaceNumber) == 1) {
        if (libusb_detach_kernel_driver(handle, iface.interfaceNumber) != 0) {
            libusb_close(handle);
            return nullptr;
        }
        reattach = true;
    }
    bool ok = libusb_claim_interface(handle, iface.interfaceNumber) == 0;
    // Changing the alternate setting requires a claimed interface, so it comes after the claim;
    // setting 0 is not requested explicitly.
    if (ok && iface.altSetting != 0) {
        ok = libusb_set_interface_alt_setting(handle, iface.interfaceNumber, iface.altSetting) == 0;
        if (!ok)
            libusb_release_interface(handle, iface.interfaceNumber);
    }
    // By now the interface is not claimed, which the kernel driver needs in order to bind again;
    // the handle is closed last because attaching uses it.
    if (!ok) {
        if (reattach)
            libusb_attach_kernel_driver(handle, iface.interfaceNumber);
        libusb_close(handle);
        return nullptr;
    }
    return std::unique_ptr<Channel>(new Channel(std::move(device), handle, reattach));
}

Channel::Channel(std::unique_ptr<PrinterDevice> device, libusb_device_handle* handle, bool reattach)
    : m_device(std::move(device))
    , m_handle(handle)
    , m_reattach(reattach)
{
}

Channel::~Channel()
{
    // The order is fixed: release the interface, give it back to the kernel driver if open()
    // detached one, then close the handle. m_device is destroyed only after this body, so its
    // reference outlasts the handle.
    const uint8_t number = m_device->printerInterface().interfaceNumber;
    libusb_release_interface(m_handle, number);
    if (m_reattach)
        libusb_attach_kernel_driver(m_handle, number);
    libusb_close(m_handle);
}

// The time-out applies to each slice, not to the whole write. Empty data returns 0 without a
// transfer.
std::size_t Channel::write(std::span<const uint8_t> data, unsigned timeoutMs)
{
    std::size_t sent = 0;
    // libusb takes an int length; very large writes go in slices.
    constexpr std::size_t kSlice = 1u << 30;
    while (sent < data.size()) {
        // A 2.5 GiB write goes out as slices of 1, 1 and 0.5 GiB.
        const std::size_t n = std::min(kSlice, data.size() - sent);
        int done = 0;
        // libusb takes a time-out of 0 as unlimited, hence the minimum of 1 ms.
        const int rc = libusb_bulk_transfer(m_handle, m_device->printerInterface().endpointOut,
                                            const_cast<uint8_t*>(data.data() + sent), static_cast<int>(n),
                                            &done, std::max(1u, timeoutMs));
        // Counted before the result is checked, because a transfer that timed out may still have
        // moved some bytes.
        sent += static_cast<std::size_t>(std::max(done, 0));
        if (rc != 0 || static_cast<std::size_t>(done) != n)
            break;
    }
    return sent;
}

bool Channel::readFull(std::span<uint8_t> buffer, unsigned timeoutMs)
{
    const uint8_t ep = m_device->printerInterface().endpointIn;
    if (!ep)
        return false;
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole read: if the first transfer uses 300 of 1000 ms, the next may
    // wait about 700.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t got = 0;
    for (bool first = true; got < buffer.size(); first = false) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The first pass is exempt, so a time-out of 0 still makes one attempt of 1 ms.
        if (left <= 0 && !first)
            return false;
        // libusb reads a time-out of 0 as "wait for ever": at least 1 ms.
        const unsigned wait = static_cast<unsigned>(std::max<long long>(left, 1));
        const std::size_t n = std::min<std::size_t>(buffer.size() - got, 1u << 30);
        int done = 0;
        const int rc
            = libusb_bulk_transfer(m_handle, ep, buffer.data() + got, static_cast<int>(n), &done, wait);
        // A transfer may end early with a short packet and no error; the loop then asks for the
        // remaining bytes at the new offset.
        got += static_cast<std::size_t>(std::max(done, 0));
        // An error does not matter once the buffer is full.
        if (rc != 0 && got < buffer.size())
            return false;
    }
    return true;
}

std::optional<std::string> Channel::deviceId()
{
    const PrinterInterface& iface = m_device->printerInterface();
    std::array<uint8_t, kDeviceIdRequestSize> reply {};
    // The request's value is the configuration index; its index field holds the interface in the
    // high byte and the alternate setting in the low one, so interface 1, setting 2 gives 0x0102.
    const int n
        = libusb_control_transfer(m_handle, kGetDeviceIdRequestType, kGetDeviceIdRequest, iface.configIndex,
                                  static_cast<uint16_t>((iface.interfaceNumber << 8) | iface.altSetting),
                                  reply.data(), static_cast<uint16_t>(reply.size()), kControlTimeoutMs);
    if (n < 0)
        return std::nullopt;
    // Passes on only the n bytes that arrived, so the length check is not fooled by the zeroed
    // rest of the array.
    return parseDeviceIdReply(std::span<const uint8_t>(reply.data(), static_cast<std::size_t>(n)));
}

std::string readSerialNumber(const PrinterDevice& device)
{
    libusb_device_descriptor desc {};
    // String index 0 means the device has no serial number, so it need not be opened.
    if (libusb_get_device_descriptor(device.device(), &desc) != 0 || desc.iSerialNumber == 0)
        return {};
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device.device(), &handle) != 0 || !handle)
        return {};
    std::array<unsigned char, 256> text {};
    const int n = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text.data(),
                                                     static_cast<int>(text.size()));
    // Closed before the result is examined, so both outcomes below leave no handle behind.
    libusb_close(handle);
    if (n <= 0)
        return {};
    return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

} // namespace usbcore
