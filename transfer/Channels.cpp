#include "transfer/Channels.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace {

// After the printer's close, what the connection still holds unacknowledged:
// our own end-of-stream counts 1 until the printer acknowledges it.
constexpr int kAcceptedUnacked = 1;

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

bool NetworkChannel::open()
{
    close();
    errno = 0;
    m_socket = m_bound.NetworkConnectNonBlock
        ? m_bound.NetworkConnectNonBlock(m_address.constData(), m_port, m_timeoutMs)
        : -1;
    if (m_socket == -1)
        m_error = errno;
    return m_socket != -1;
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
    // The printer's own close is the only sign that it read everything: data
    // still in the socket buffers has been "written" without being taken.
    bool taken = false;
    if (::shutdown(m_socket, SHUT_WR) != 0) {
        m_error = errno;
    } else {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(m_timeoutMs);
        std::array<unsigned char, 512> discard {};
        for (;;) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                m_error = ETIMEDOUT;
                break;
            }
            pollfd p { m_socket, POLLIN, 0 };
            const int ready = ::poll(&p, 1, static_cast<int>(left));
            if (ready < 0 && errno != EINTR) {
                m_error = errno;
                break;
            }
            if (ready <= 0)
                continue;
            // Whatever the printer says before it closes is not ours to read.
            const ssize_t n = ::recv(m_socket, discard.data(), discard.size(), MSG_DONTWAIT);
            if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)))
                continue;
            if (n < 0) {
                m_error = errno; // a reset: the printer dropped what it had not read
                break;
            }
            // Closed: all of it taken only when nothing but our end-of-stream is
            // left unacknowledged.
            int unacked = 0;
            taken = ::ioctl(m_socket, SIOCOUTQ, &unacked) != 0 || unacked <= kAcceptedUnacked;
            if (!taken)
                m_error = EPIPE;
            break;
        }
    }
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
