/*
 * Connects the download turn to a network printer: it reads the status, decides whether an update
 * may start, and prepares a channel to the raw port. The link keeps the channel itself and hands
 * out only a pointer to it.
 */
#include "transfer/NetPrinterLink.h"

#include "transfer/Channels.h"
#include "transfer/Readiness.h"

#include <binding/BoundLibraries.h>
#include <chrono>
#include <config/AppSettings.h>
#include <optional>

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultRawPort = 9100;
constexpr int kStatusTries = 3;
constexpr int kConnectAttempts = 10;
constexpr auto kConnectRetryPause = 100ms;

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

    // An empty result means the update may go ahead. A missing library function is treated like a
    // failed read.
    std::optional<TurnOutcome> checkReadiness() override
    {
        PRINTER_STATUS status {};
        if (!m_bound.NetworkReadStatusV3
            || !m_bound.NetworkReadStatusV3(m_address.constData(), community(), kStatusTries, &status))
            return TurnOutcome::StatusNotRead;
        if (!IsUpdateGranted(m_settings.config(), status.printer_state, status.error_class,
                             status.error_code))
            return TurnOutcome::NotReady;
        return std::nullopt;
    }

    // Nothing is connected yet; that happens in NetworkChannel::open(). The pointer belongs to
    // this link, and a further call destroys the earlier channel, closing its socket.
    SendChannel* openChannel() override
    {
        int port = 0;
        // A failed lookup falls back to the default, overwriting whatever the call left in port.
        if (!m_bound.GetRAWPortNum || !m_bound.GetRAWPortNum(m_address.constData(), community(), &port))
            port = kDefaultRawPort;
        m_channel.emplace(m_bound, m_address, port, m_settings.m_iSendTimeout);
        // Pauses fall only between attempts, so a port that refuses all ten costs nine pauses, 900
        // ms, plus the connects themselves.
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

    // Settings, bound functions and context are held by reference and must outlive the link; only
    // the address is copied. The channel also points at the context's stopState.
    const AppSettings& m_settings;
    const BoundFunctions& m_bound;
    QByteArray m_address;
    const DownloadContext& m_context;
    std::optional<NetworkChannel> m_channel;
};

} // namespace

std::unique_ptr<PrinterLink> MakeNetPrinterLink(const AppSettings& settings, const BoundFunctions& bound,
                                                const QString& address, const DownloadContext& context)
{
    return std::make_unique<NetLink>(settings, bound, address, context);
}
