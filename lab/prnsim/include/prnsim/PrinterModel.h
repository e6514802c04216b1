// One simulated printer's state and objects, without any socket: what the
// SNMP agent reads and writes, and how the printer reacts to received files.
#pragma once

#include "prnsim/Agent.h"
#include "prnsim/Config.h"
#include "prnsim/StreamSplitter.h"

#include <array>
#include <string>

namespace prnsim {

constexpr size_t kStatusRecordSize = 108;
constexpr size_t kStateOffset = 9;
constexpr size_t kErrorClassOffset = 74;
constexpr size_t kErrorCodeOffset = 75;
constexpr uint8_t kStateUpdating = 199;

namespace oids {
constexpr const char* kSysObjectId = "1.3.6.1.2.1.1.2.0";
constexpr const char* kSysName = "1.3.6.1.2.1.1.5.0";
constexpr const char* kIfPhysAddressPrefix = "1.3.6.1.2.1.2.2.1.6.";
constexpr const char* kRawPort = "1.3.6.1.4.1.2699.1.2.1.3.1.1.6.1.2";
constexpr const char* kDeviceId = "1.3.6.1.4.1.32473.886.300.369.8531.1.1.0";
constexpr const char* kFirmwareVersion = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.1.0";
constexpr const char* kVariantCode = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.3.0";
// Standard objects of a network printer (printer-mib): device 1 is the printer.
constexpr const char* kHrDeviceType = "1.3.6.1.2.1.25.3.2.1.2.1";
constexpr const char* kHrDeviceDescr = "1.3.6.1.2.1.25.3.2.1.3.1";
constexpr const char* kHrDevicePrinter = "1.3.6.1.2.1.25.3.1.5";
constexpr const char* kPpmDeviceId = "1.3.6.1.4.1.2699.1.2.1.2.1.1.3.1"; // ppmPrinterIEEE1284DeviceId.1
} // namespace oids

class PrinterModel : public MibView
{
public:
    // ordinal: the printer's position in the simulator, for default values.
    PrinterModel(const PrinterSettings& settings, size_t ordinal);

    const PrinterSettings& settings() const { return m_settings; }
    const std::string& name() const { return m_settings.name; }

    std::vector<MibObject> objects() const override;
    snmp::ErrorStatus checkSet(const snmp::VarBind& binding) const override;
    void applySet(const snmp::VarBind& binding) override;

    std::array<uint8_t, kStatusRecordSize> statusRecord() const;
    std::string deviceId() const;
    AgentOptions agentOptions() const;

    uint8_t state() const { return m_state; }
    uint8_t errorClass() const { return m_errorClass; }
    uint8_t errorCode() const { return m_errorCode; }
    const std::string& firmwareVersion() const { return m_fwVersion; }
    bool updating() const { return m_updating; }
    // Hung in an update's restart (fault no-return): answers nothing until a
    // reload changes the state, as a power cycle would.
    bool down() const { return m_down; }
    // Which version an update in progress installs.
    const std::string& pendingVersion() const { return m_pendingVersion; }

    // What a file's trailer did to the printer.
    struct TrailerOutcome
    {
        bool known = true; // one of the three trailers
        bool downloadError = false; // fault dlerror struck with this file
        enum class Package { None, UpdateStarted, Rejected, Cancelled } package = Package::None;
    };
    TrailerOutcome onTrailer(const Trailer& trailer);
    // The update time is over: the new version is in, the printer is ready
    // again (fault old-version keeps the old one; fault no-return leaves it
    // down in state 199 instead).
    void finishUpdate();

    // SIGHUP: takes over the reloadable values that differ between the
    // previous and the fresh reading of the configuration file. An update in
    // progress is given up when the state changes. Returns what changed.
    std::string reload(const PrinterSettings& previous, const PrinterSettings& fresh);

private:
    PrinterSettings m_settings;
    ber::Bytes m_physAddress;
    int64_t m_portObject = 0;
    uint8_t m_state = 0;
    uint8_t m_errorClass = 0;
    uint8_t m_errorCode = 0;
    std::string m_fwVersion;
    bool m_updating = false;
    bool m_down = false;
    std::string m_pendingVersion;
    unsigned m_filesInPackage = 0;
    bool m_packageFailed = false;
};

} // namespace prnsim
