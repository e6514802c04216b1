// The usbfs side of one simulated USB printer: its umockdev description, and
// the usbfs ioctls of its device node (URBs, descriptors, claims, the kernel
// driver) answered on umockdev's worker thread. What the printer answers
// comes from its PrinterFunction.
#pragma once

#include "PrinterFunction.h"
#include "prnusbsim/UsbSimConfig.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace prnusbsim {

// "001": bus numbers and addresses in device paths.
std::string threeDigits(unsigned n);

// The device and configuration descriptors, as sysfs shows them.
std::vector<uint8_t> usbDescriptors(const UsbPrinterSettings& settings);

class UsbfsDevice
{
public:
    using UnplugRequest = std::function<void(UsbfsDevice&)>;

    // `settings` gives the device's identity on the bus; `printer` must
    // outlive the device.
    UsbfsDevice(const UsbPrinterSettings& settings, const std::string& sysPath, PrinterFunction& printer,
                UnplugRequest requestUnplug);
    ~UsbfsDevice();
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    const UsbPrinterSettings& settings() const { return m_settings; }
    const std::string& sysPath() const { return m_sysPath; }
    std::string interfacePath() const;
    std::string devNode() const;
    // The device and interface paragraphs for umockdev.
    std::string description() const;
    UMockdevIoctlBase* handler() const { return m_handler; }

    bool present();
    // Ends the channel and fails what waits. True when the device is still
    // in the test bed (the caller removes it).
    bool markUnplugged();
    void markPluggedIn();

    // Called by umockdev's worker thread.
    bool handleIoctl(UMockdevIoctlClient* client);

private:
    struct Urb;
    struct Client;
    struct Call;
    struct IoctlRoute;

    // The handler of each usbfs request, one function per request; null for
    // one the device does not know.
    static const IoctlRoute* routeFor(unsigned long request);
    void reapUrb(Call& call);
    void getCapabilities(Call& call);
    void getSpeed(Call& call);
    void connectInfo(Call& call);
    void getDriver(Call& call);
    void driverRequest(Call& call);
    void disconnectClaim(Call& call);
    void claimInterface(Call& call);
    void releaseInterface(Call& call);
    void accept(Call& call);
    void submit(Call& call);
    void discardUrb(Call& call);
    static bool namesThePrinterInterface(const Call& call);

    Client& clientFor(UMockdevIoctlClient* client);
    bool mayUseInterface(UMockdevIoctlClient* client);
    int claim(UMockdevIoctlClient* client, bool refused);
    void release(UMockdevIoctlClient* client);
    void goneLocked();
    bool control(UMockdevIoctlClient* client, Urb& urb, int& error);
    void bulkOut(Urb& urb);
    void serveIn();

    UsbPrinterSettings m_settings;
    std::string m_sysPath;
    PrinterFunction& m_printer;
    UnplugRequest m_requestUnplug;
    UMockdevIoctlBase* m_handler = nullptr;

    std::mutex m_mutex;
    bool m_present = true; // what the program sees
    bool m_listed = true; // in the test bed
    bool m_driverBound = true;
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> m_clients;
    UMockdevIoctlClient* m_owner
        = nullptr; // the client that claimed the printer interface: the channel is open
};

} // namespace prnusbsim
