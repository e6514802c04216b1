// The libusb work both USB libraries share: finding printer-class interfaces,
// reading the IEEE 1284 device ID, and a claimed channel with bulk out and in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace usbcore {

// bus number * 256 + device address, the number the program names a printer by.
using DeviceNumber = uint16_t;

// A libusb context of our own (never the library's default one), so each
// caller sees a fresh scan of the bus and nothing is shared by accident.
class Context
{
public:
    // Null when libusb cannot start (for instance without any USB support).
    static std::shared_ptr<Context> create();
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    libusb_context* get() const { return m_ctx; }

private:
    explicit Context(libusb_context* ctx)
        : m_ctx(ctx)
    {
    }
    libusb_context* m_ctx;
};

// Where the printer function of a device sits.
struct PrinterInterface
{
    uint8_t configIndex = 0;
    uint8_t interfaceNumber = 0;
    uint8_t altSetting = 0;
    uint8_t endpointOut = 0;
    uint8_t endpointIn = 0; // 0: the printer cannot answer (unidirectional)
};

// One attached device with a printer-class interface; keeps its libusb
// device (and context) referenced.
class PrinterDevice
{
public:
    PrinterDevice(std::shared_ptr<Context> ctx, libusb_device* device, uint16_t vid, uint16_t pid,
                  const PrinterInterface& iface);
    ~PrinterDevice();
    PrinterDevice(const PrinterDevice&) = delete;
    PrinterDevice& operator=(const PrinterDevice&) = delete;
    // Another reference to the same device.
    std::unique_ptr<PrinterDevice> clone() const;

    uint16_t vendorId() const { return m_vid; }
    uint16_t productId() const { return m_pid; }
    uint8_t busNumber() const;
    uint8_t address() const;
    DeviceNumber deviceNumber() const;
    // "/dev/bus/usb/BBB/DDD".
    std::string devicePath() const;
    const PrinterInterface& printerInterface() const { return m_iface; }
    libusb_device* device() const { return m_device; }
    const std::shared_ptr<Context>& context() const { return m_ctx; }

private:
    std::shared_ptr<Context> m_ctx;
    libusb_device* m_device;
    uint16_t m_vid;
    uint16_t m_pid;
    PrinterInterface m_iface;
};

// Every attached device with a printer-class interface (class 7) that has a
// bulk-out endpoint; with a vendor and product, only those devices.
std::vector<std::unique_ptr<PrinterDevice>> findPrinters(const std::shared_ptr<Context>& ctx,
                                                         std::optional<uint16_t> vid = std::nullopt,
                                                         std::optional<uint16_t> pid = std::nullopt);

// The printer with that device number, or null.
std::unique_ptr<PrinterDevice> findPrinter(const std::shared_ptr<Context>& ctx, DeviceNumber number);

// The printer interface of a device, claimed for this process: the kernel's
// printer driver is detached while the channel is open and attached again
// when it closes.
class Channel
{
public:
    // Null when the device cannot be opened or its interface not claimed.
    static std::unique_ptr<Channel> open(std::unique_ptr<PrinterDevice> device);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    const PrinterDevice& device() const { return *m_device; }

    // Bulk out; the number of bytes that went out (all of them unless a
    // failure or the time-out stopped the transfer).
    std::size_t write(std::span<const uint8_t> data, unsigned timeoutMs);
    // Bulk in until the buffer is full; false when the time-out passes first,
    // the printer cannot answer, or the transfer fails.
    bool readFull(std::span<uint8_t> buffer, unsigned timeoutMs);
    // The device ID by the class request GET_DEVICE_ID; nothing on failure.
    std::optional<std::string> deviceId();

private:
    Channel(std::unique_ptr<PrinterDevice> device, libusb_device_handle* handle, bool reattach);
    std::unique_ptr<PrinterDevice> m_device;
    libusb_device_handle* m_handle;
    bool m_reattach;
};

// The serial number string descriptor, read without claiming the interface
// (so also while another process holds the channel); empty when the device
// has none or cannot be opened.
std::string readSerialNumber(const PrinterDevice& device);

// Time-out of the class requests (device ID, descriptors).
constexpr unsigned kControlTimeoutMs = 5000;

} // namespace usbcore
