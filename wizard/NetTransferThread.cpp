#include "NetTransferThread.h"

#include <chrono>
#include <config/AppSettings.h>
#include <config/BoundLibraries.h>
#include <optional>
#include <transfer/Channels.h>
#include <transfer/Readiness.h>

namespace wizard {

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultRawPort = 9100;
constexpr int kStatusTries = 3;
constexpr int kConnectAttempts = 10;
constexpr auto kConnectRetryPause = 100ms;

// The watch after a file once its connection has ended; a final watch that
// bears two silent reads; a printer without variant code has no MCU file.
constexpr TurnPolicy kNetworkPolicy { .finalWatchMisses = 3, .mcuFileNeedsVariant = true };

// A network printer: its status over SNMP, its raw print port.
class NetLink : public PrinterLink
{
public:
    NetLink(const AppSettings& settings, const BoundFunctions& bound, const QString& address,
            const DownloadContext& context)
        : m_settings(settings)
        , m_bound(bound)
        , m_address(address.toUtf8())
        , m_context(context)
    {
    }

    QString checkReadiness() override
    {
        PRINTER_STATUS status {};
        if (!m_bound.NetworkReadStatusV3
            || !m_bound.NetworkReadStatusV3(m_address.constData(), community(), kStatusTries, &status))
            return QStringLiteral("status not read");
        if (!IsUpdateGranted(m_settings.config(), status.printer_state, status.error_class,
                             status.error_code))
            return QStringLiteral("not ready");
        return {};
    }

    SendChannel* openChannel() override
    {
        int port = 0;
        if (!m_bound.GetRAWPortNum || !m_bound.GetRAWPortNum(m_address.constData(), community(), &port))
            port = kDefaultRawPort;
        m_channel.emplace(m_bound, m_address, port, m_settings.m_iSendTimeout);
        m_channel->setConnectAttempts(kConnectAttempts, kConnectRetryPause);
        m_channel->setStop(&m_context.stopState); // Cancel ends a wait for the port
        return &*m_channel;
    }

    bool readErrors(unsigned char& errorClass, unsigned char& errorCode) override
    {
        return ReadNetErrorDetails(m_bound, m_address.constData(), community(), errorClass, errorCode);
    }

private:
    const char* community() const { return m_context.community.constData(); }

    const AppSettings& m_settings;
    const BoundFunctions& m_bound;
    QByteArray m_address;
    const DownloadContext& m_context;
    std::optional<NetworkChannel> m_channel;
};

} // namespace

NetTransferThread::NetTransferThread(const AppSettings& settings, const BoundFunctions& bound,
                                     const FirmwarePackage& package, std::vector<NetTransferTarget>& targets)
    : PrinterTurnsOver(settings, package, kNetworkPolicy, targets)
    , m_settings(settings)
    , m_bound(bound)
{
}

std::unique_ptr<PrinterLink> NetTransferThread::linkTo(const NetTransferTarget& target,
                                                       const DownloadContext& context)
{
    return std::make_unique<NetLink>(m_settings, m_bound, target.addressText, context);
}

} // namespace wizard
