// One simulated USB printer: its umockdev description, and the usbfs ioctls
// of its device node answered on umockdev's worker thread.
#pragma once

#include "Timers.h"
#include "prnsim/PrinterModel.h"
#include "prnsim/Recorder.h"
#include "prnsim/StreamSplitter.h"
#include "prnusbsim/DirectChannel.h"
#include "prnusbsim/UsbSimConfig.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace prnusbsim {

// "001": bus numbers and addresses in device paths.
std::string threeDigits(unsigned n);

// The device-information and device-name replies of a printer.
std::vector<uint8_t> infoReply(const UsbPrinterSettings& settings, const std::string& firmwareVersion,
                               const std::string& variant);
std::vector<uint8_t> nameReply(const UsbPrinterSettings& settings);

// The device and configuration descriptors, as sysfs shows them.
std::vector<uint8_t> usbDescriptors(const UsbPrinterSettings& settings);

class SimDevice
{
public:
    using UnplugRequest = std::function<void(SimDevice&)>;

    SimDevice(const UsbPrinterSettings& settings, std::size_t ordinal, const std::string& outDir,
              const std::string& sysPath, Timers& timers, UnplugRequest requestUnplug);
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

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
    void setUsbFaults(const UsbFaults& faults);
    // A fresh reading of the configuration: takes over what changed in it
    // since the last reading, as prnsim does.
    void reload(const UsbPrinterSettings& fresh);

    // Called by umockdev's worker thread.
    bool handleIoctl(UMockdevIoctlClient* client);

private:
    struct Urb;
    struct Client;
    struct Session;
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
    int claim(UMockdevIoctlClient* client);
    void release(UMockdevIoctlClient* client);
    void endSession(const std::string& how);
    void goneLocked();
    bool control(UMockdevIoctlClient* client, Urb& urb, int& error);
    void bulkOut(UMockdevIoctlClient* client, Urb& urb);
    void serveIn();
    void onTrailer(unsigned index, const prnsim::Trailer& trailer);
    std::string deviceId() const;

    UsbPrinterSettings m_settings;
    UsbPrinterSettings m_fileSettings; // as last read, for comparing on reload
    std::string m_sysPath;
    Timers& m_timers;
    UnplugRequest m_requestUnplug;
    UMockdevIoctlBase* m_handler = nullptr;

    std::mutex m_mutex;
    prnsim::PrinterModel m_model;
    prnsim::Recorder m_recorder;
    bool m_present = true; // what the program sees
    bool m_listed = true; // in the test bed
    bool m_driverBound = true;
    std::map<UMockdevIoctlClient*, std::unique_ptr<Client>> m_clients;
    UMockdevIoctlClient* m_owner = nullptr; // the client that claimed the printer interface
    std::unique_ptr<Session> m_session;
    unsigned m_nextSession = 1;
    uint64_t m_updateGeneration = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace prnusbsim
