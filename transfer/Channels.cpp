#include "transfer/Channels.h"

#include <algorithm>
#include <cerrno>
#include <platform/StreamEnd.h>

namespace {

using namespace std::chrono_literals;

// How long one connect of a stoppable attempt waits for the printer's answer.
constexpr auto kConnectSlice = 500ms;
// How long a stoppable attempt waits for an answer at most (besides the
// channel's time-out): as long as the system's own connect waits for an
// unanswered port by default (six SYN retries).
constexpr auto kConnectGiveUp = 127000ms;

} // namespace

NetworkChannel::NetworkChannel(const BoundFunctions& bound, QByteArray address, int port, int timeoutMs)
    : m_bound(bound)
    , m_address(std::move(address))
    , m_port(port)
    , m_timeoutMs(timeoutMs)
{
}

NetworkChannel::~NetworkChannel()
{
    close();
}

void NetworkChannel::setConnectAttempts(int attempts, std::chrono::milliseconds pause)
{
    m_attempts = std::max(1, attempts);
    m_retryPause = pause;
}

bool NetworkChannel::open()
{
    close();
    if (!m_bound.NetworkConnectNonBlock)
        return false;
    for (int attempt = 0; attempt < m_attempts; ++attempt) {
        if (attempt > 0)
            PauseSliced(static_cast<int>(m_retryPause.count()), m_stop);
        if (attempt > 0 && stopped())
            break;
        m_socket = connectOnce();
        if (m_socket != -1)
            return true;
        if (stopped())
            break;
    }
    if (stopped())
        m_error = ECANCELED;
    return false;
}

int NetworkChannel::connectOnce()
{
    if (!m_stop) {
        errno = 0;
        const int socket = m_bound.NetworkConnectNonBlock(m_address.constData(), m_port, m_timeoutMs);
        if (socket == -1)
            m_error = errno;
        return socket;
    }
    // The library's connect cannot be woken, so the wait is cut into connects
    // of a slice each: the stop is seen within one.
    using Clock = std::chrono::steady_clock;
    const auto wait = m_timeoutMs > 0
        ? std::min<std::chrono::milliseconds>(std::chrono::milliseconds(m_timeoutMs), kConnectGiveUp)
        : kConnectGiveUp;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        const auto slice = std::clamp<std::chrono::milliseconds>(left, 1ms, kConnectSlice);
        errno = 0;
        const int socket
            = m_bound.NetworkConnectNonBlock(m_address.constData(), m_port, static_cast<int>(slice.count()));
        if (socket != -1) {
            // The slice set the connection's time-outs; its writes get the channel's.
            platform::setStreamTimeouts(socket, m_timeoutMs);
            return socket;
        }
        m_error = errno;
        // Anything but an unanswered wait (refused, unreachable) ends the attempt.
        if ((m_error != EINPROGRESS && m_error != EAGAIN) || stopped())
            return -1;
        if (Clock::now() >= deadline) {
            m_error = ETIMEDOUT;
            return -1;
        }
    }
}

int NetworkChannel::write(const unsigned char* data, int len)
{
    if (m_socket == -1 || !m_bound.NetworkWrite)
        return -1;
    errno = 0;
    const int n = m_bound.NetworkWrite(m_socket, data, len);
    if (n != len)
        m_error = errno;
    return n;
}

int NetworkChannel::writeTrailer(const unsigned char* data, int len)
{
    return WriteFully([this](const unsigned char* d, int n) { return write(d, n); }, data, len);
}

bool NetworkChannel::finish()
{
    if (m_socket == -1)
        return false;
    // Data still in the socket buffers has been "written" without being taken.
    const bool taken = platform::endStream(m_socket, m_timeoutMs, m_error);
    close();
    return taken;
}

void NetworkChannel::close()
{
    if (m_socket != -1 && m_bound.NetworkClose)
        m_bound.NetworkClose(m_socket);
    m_socket = -1;
}

UsbChannel::UsbChannel(const BoundFunctions& bound, const QString& printerName)
    : m_bound(bound)
    , m_name(printerName.toStdU16String())
{
}

UsbChannel::~UsbChannel()
{
    close();
}

bool UsbChannel::connect()
{
    close();
    m_handle = m_bound.USBConnectByPrinterName ? m_bound.USBConnectByPrinterName(m_name.c_str()) : 0;
    return m_handle != 0;
}

bool UsbChannel::readStatus(PRINTER_STATUS& status) const
{
    return m_bound.USBReadStatus && m_bound.USBReadStatus(m_name.c_str(), &status);
}

int UsbChannel::write(const unsigned char* data, int len)
{
    if (!m_handle || !m_bound.USBWrite)
        return -1;
    return m_bound.USBWrite(m_handle, data, len);
}

void UsbChannel::close()
{
    if (m_handle && m_bound.USBDisconnect)
        m_bound.USBDisconnect(m_handle);
    m_handle = 0;
}

DirectUsbChannel::DirectUsbChannel(const BoundFunctions& bound, unsigned short deviceNumber)
    : m_bound(bound)
    , m_device(deviceNumber)
{
}

DirectUsbChannel::~DirectUsbChannel()
{
    close();
}

bool DirectUsbChannel::connect()
{
    if (!m_open && m_bound.DUOpenConnection && m_bound.DUWriteData && m_bound.DUCloseConnection)
        m_open = m_bound.DUOpenConnection(m_device) == 0;
    return m_open;
}

int DirectUsbChannel::write(const unsigned char* data, int len)
{
    if (!m_open)
        return -1;
    return m_bound.DUWriteData(data, len, 0, m_device) == 0 ? len : -1;
}

void DirectUsbChannel::close()
{
    if (m_open)
        m_bound.DUCloseConnection(m_device);
    m_open = false;
}
