// The printer behind a simulated USB device: its device ID, its replies to
// the direct-channel queries, the firmware stream it records and checks,
// the faults it plays, and its restart after an update.
#pragma once

#include "PrinterFunction.h"
#include "Timers.h"
#include "prnsim/PrinterModel.h"
#include "prnsim/Recorder.h"
#include "prnusbsim/UsbSimConfig.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace prnusbsim {

// The device-information and device-name replies of a printer.
std::vector<uint8_t> infoReply(const UsbPrinterSettings& settings, const std::string& firmwareVersion,
                               const std::string& variant);
std::vector<uint8_t> nameReply(const UsbPrinterSettings& settings);

// Thread-safe: the usbfs side, the timers and a reload of the configuration
// reach it from different threads.
class SimUsbPrinter final : public PrinterFunction
{
public:
    SimUsbPrinter(const UsbPrinterSettings& settings, std::size_t ordinal, const std::string& outDir,
                  Timers& timers);
    ~SimUsbPrinter() override;

    void setUsbFaults(const UsbFaults& faults);
    // A fresh reading of the configuration: takes over what changed in it
    // since the last reading, as prnsim does.
    void reload(const UsbPrinterSettings& fresh);

    std::string deviceId() override;
    uint8_t portStatus() override;
    bool refusesClaim() override;
    void openChannel(const std::string& peer) override;
    void closeChannel(const std::string& how) override;
    Written write(std::span<const uint8_t> data) override;
    bool hasReply() override;
    std::size_t takeReply(std::span<uint8_t> into) override;
    void unplugged() override;
    void pluggedIn() override;

private:
    struct Session;

    void closeLocked(const std::string& how);
    bool answerQuery(Session& s, std::span<const uint8_t> data);
    void onTrailer(unsigned index, const prnsim::Trailer& trailer);

    std::mutex m_mutex;
    UsbPrinterSettings m_settings;
    UsbPrinterSettings m_fileSettings; // as last read, for comparing on reload
    Timers& m_timers;
    prnsim::PrinterModel m_model;
    prnsim::Recorder m_recorder;
    std::unique_ptr<Session> m_session;
    unsigned m_nextSession = 1;
    uint64_t m_updateGeneration = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace prnusbsim
