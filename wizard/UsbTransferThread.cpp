#include "UsbTransferThread.h"

#include <array>
#include <binding/BoundLibraries.h>
#include <config/AppSettings.h>
#include <transfer/Channels.h>
#include <transfer/Readiness.h>

namespace wizard {

namespace {

constexpr int kPathBytes = 260;
constexpr int kDeviceIdBytes = 512;

// The printer's verdict on a file is read as soon as its trailer is in; one
// channel for the whole package, so a failed write leaves the printer behind,
// and the final watch asks over the open channel, ending at the first silence.
constexpr TurnPolicy kUsbPolicy { .watchRightAfterTrailer = true,
                                  .abandonOnWriteFailure = true,
                                  .finalWatchOnOpenChannel = true };

// A USB printer: its device ID under the port lock, the direct channel.
class UsbLink : public PrinterLink
{
public:
    UsbLink(const AppSettings& settings, const UsbPortContext& port, unsigned short deviceNumber)
        : m_settings(settings)
        , m_port(port)
        , m_device(deviceNumber)
        , m_channel(port.bound, deviceNumber)
    {
    }

    // Readiness, under the port lock that is then held for the printer's whole turn.
    std::optional<TurnOutcome> checkReadiness() override
    {
        const BoundFunctions& f = m_port.bound;
        std::array<char, kPathBytes> path {};
        if (f.DUGetDevicePath)
            f.DUGetDevicePath(path.data(), m_device);
        path.back() = '\0';
        if (LockPrinterPort(m_port, path.data(), m_lock) != 0)
            return TurnOutcome::PortBusy;
        PRINTER_STATUS status {};
        bool statusRead = false;
        if (f.DUGetDeviceID && f.DecodeStatusFromDeviceID) {
            std::array<char, kDeviceIdBytes> id {};
            if (f.DUGetDeviceID(id.data(), m_device) != 0) {
                id.back() = '\0';
                statusRead = f.DecodeStatusFromDeviceID(id.data(), &status) != 0;
            }
        }
        if (!statusRead)
            return TurnOutcome::StatusNotRead;
        if (!IsUpdateGranted(m_settings.config(), status.printer_state, status.error_class,
                             status.error_code))
            return TurnOutcome::NotReady;
        return std::nullopt;
    }

    SendChannel* openChannel() override { return m_channel.connect() ? &m_channel : nullptr; }

    bool readErrors(unsigned char& errorClass, unsigned char& errorCode) override
    {
        return ReadUsbErrorDetails(m_port.bound, m_device, errorClass, errorCode);
    }

    void release() override { m_lock.reset(); }

private:
    const AppSettings& m_settings;
    const UsbPortContext& m_port;
    unsigned short m_device;
    PortLock m_lock; // outlives the channel
    DirectUsbChannel m_channel;
};

} // namespace

UsbTransferThread::UsbTransferThread(const AppSettings& settings, UsbPortContext port,
                                     const FirmwarePackage& package, std::vector<UsbTransferTarget>& targets)
    : PrinterTurnsOver(settings, package, kUsbPolicy, targets)
    , m_settings(settings)
    , m_port(std::move(port))
{
}

std::unique_ptr<PrinterLink> UsbTransferThread::linkTo(const UsbTransferTarget& target,
                                                       const DownloadContext&)
{
    return std::make_unique<UsbLink>(m_settings, m_port, target.deviceNumber);
}

} // namespace wizard
