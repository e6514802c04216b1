#include "transfer/CommandLineSend.h"

#include <app/AppSettings.h>
#include <app/BoundLibraries.h>
#include <atomic>
#include <chrono>
#include <thread>
#include <transfer/FirmwarePackage.h>
#include <transfer/Readiness.h>

namespace {

constexpr int kRawPort = 9100;
constexpr int kStatusReads = 3;
constexpr int kStatusTries = 3;
constexpr auto kStatusRetryPause = std::chrono::milliseconds(100);
constexpr auto kPauseAfterFile = std::chrono::milliseconds(300);

int fail(const NotifyWindow& window, int64_t error, int code)
{
    PostProgressMessage(window, FWDL_MSG_FAILED, error);
    return code;
}

// The network connection is given back on every path.
class Connection
{
public:
    explicit Connection(int socket)
        : m_socket(socket)
    {
    }
    ~Connection() { close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    int get() const { return m_socket; }
    void close()
    {
        if (m_socket != -1 && Bound().NetworkClose)
            Bound().NetworkClose(m_socket);
        m_socket = -1;
    }

private:
    int m_socket;
};

class UsbConnection
{
public:
    explicit UsbConnection(PRNUSB_HANDLE handle)
        : m_handle(handle)
    {
    }
    ~UsbConnection()
    {
        if (m_handle && Bound().USBDisconnect)
            Bound().USBDisconnect(m_handle);
    }
    UsbConnection(const UsbConnection&) = delete;
    UsbConnection& operator=(const UsbConnection&) = delete;
    PRNUSB_HANDLE get() const { return m_handle; }

private:
    PRNUSB_HANDLE m_handle;
};

// Sends entry i's FileName file block by block (the final short block
// included, even when empty), posting the progress after each; 0 or the
// failure's code after posting it.
int sendFile(int i, int count, const NotifyWindow& window, const StreamSink& sink)
{
    const AppSettings& s = theSettings();
    FirmwareFile file;
    if (!file.open(FirmwareFilePath(s.m_szModuleDir, CommandLineFileName(s.config(), i))))
        return fail(window, FWDL_ERR_FILE, -3);
    const auto size = static_cast<uint64_t>(file.size());
    uint64_t sent = 0;
    const BlockResult result = SendFileBlocks(file, sink, [&](int read, int) {
        sent += static_cast<uint64_t>(read);
        PostProgressMessage(window, FWDL_MSG_PROGRESS, ProgressPercent(i, count, sent, size));
    });
    switch (result) {
    case BlockResult::Ok:
        return 0;
    case BlockResult::ReadFailed:
        // A file that cannot be read to its end must not be ended with a trailer.
        return fail(window, FWDL_ERR_FILE, -3);
    case BlockResult::WriteFailed:
        break;
    }
    return fail(window, FWDL_ERR_WRITE, -4);
}

} // namespace

void PostProgressMessage(const NotifyWindow& window, uint64_t wParam, int64_t lParam)
{
    if (!window)
        return;
    // A message window queues only a few datagrams, so a post waits (bounded)
    // for room rather than drop a message. Once the window has kept a sender
    // waiting the full time, progress is posted without waiting, so a hung
    // caller cannot stall the update; the final result always gets its wait.
    static std::atomic<bool> windowStalled { false };
    const bool final = wParam == FWDL_MSG_DONE || wParam == FWDL_MSG_FAILED;
    if (!final && windowStalled) {
        platform::postMessage(*window, FWDL_MSG, wParam, lParam);
        return;
    }
    const int waitMs = final ? 2000 : 1000;
    if (!platform::postMessageWait(*window, FWDL_MSG, wParam, lParam, waitMs) && !final)
        windowStalled = true;
}

int ProgressPercent(int fileIndex, int fileCount, uint64_t sent, uint64_t size)
{
    if (fileCount <= 0)
        return 0;
    const uint64_t filePercent = size == 0 ? 100 : sent * 100 / size;
    return static_cast<int>(static_cast<uint64_t>(fileIndex) * 100 / static_cast<uint64_t>(fileCount)
                            + filePercent / static_cast<uint64_t>(fileCount));
}

int SendFirmwareUsb(const QString& printerName, const NotifyWindow& window)
{
    const BoundFunctions& f = Bound();
    const std::u16string name = printerName.toStdU16String();
    UsbConnection usb(f.USBConnectByPrinterName ? f.USBConnectByPrinterName(name.c_str()) : 0);
    if (!usb.get())
        return fail(window, FWDL_ERR_CONNECT, -1);

    PRINTER_STATUS status {};
    if (!f.USBReadStatus || !f.USBReadStatus(name.c_str(), &status)
        || !IsUpdateGranted(status.printer_state, status.error_class, status.error_code))
        return fail(window, FWDL_ERR_NOT_READY, -2);

    const int count = theSettings().m_iFwCount;
    // An empty package would otherwise report a finished update.
    if (count <= 0)
        return fail(window, FWDL_ERR_FILE, -3);
    const StreamSink write
        = [&](const unsigned char* data, int n) { return f.USBWrite ? f.USBWrite(usb.get(), data, n) : -1; };
    for (int i = 0; i < count; ++i) {
        if (const int code = sendFile(i, count, window, write))
            return code;
        const Trailer& trailer = i + 1 < count ? kTrailerNext : kTrailerLast;
        if (write(trailer.data(), static_cast<int>(trailer.size())) != static_cast<int>(trailer.size()))
            return fail(window, FWDL_ERR_WRITE, -4);
        std::this_thread::sleep_for(kPauseAfterFile);
    }
    PostProgressMessage(window, FWDL_MSG_DONE, 0);
    return 0;
}

int SendFirmwareNet(const QString& target, const NotifyWindow& window)
{
    const BoundFunctions& f = Bound();
    const AppSettings& s = theSettings();
    const qsizetype slash = target.indexOf(QLatin1Char('/'));
    const QByteArray address = Utf8Prefix(slash < 0 ? target : target.left(slash), 127);
    const QByteArray community = slash < 0 ? DefaultCommunity() : Utf8Prefix(target.mid(slash + 1), 63);

    PRINTER_STATUS status {};
    bool statusRead = false;
    for (int attempt = 0; attempt < kStatusReads && !statusRead; ++attempt) {
        statusRead = f.NetworkReadStatusV3
            && f.NetworkReadStatusV3(address.constData(), community.constData(), kStatusTries, &status);
        if (!statusRead)
            std::this_thread::sleep_for(kStatusRetryPause);
    }
    if (!statusRead || !IsUpdateGranted(status.printer_state, status.error_class, status.error_code))
        return fail(window, FWDL_ERR_NOT_READY, -2);

    const int count = s.m_iFwCount;
    if (count <= 0)
        return fail(window, FWDL_ERR_FILE, -3);
    for (int i = 0; i < count; ++i) {
        Connection conn(f.NetworkConnectNonBlock
                            ? f.NetworkConnectNonBlock(address.constData(), kRawPort, s.m_iSendTimeout)
                            : -1);
        if (conn.get() == -1)
            return fail(window, FWDL_ERR_CONNECT, -1);
        const StreamSink write = [&](const unsigned char* data, int n) {
            return f.NetworkWrite ? f.NetworkWrite(conn.get(), data, n) : -1;
        };
        if (const int code = sendFile(i, count, window, write))
            return code;

        const Trailer& trailer = i + 1 < count ? kTrailerNext : kTrailerLast;
        const int written = WriteFully(write, trailer.data(), static_cast<int>(trailer.size()));
        conn.close();
        std::this_thread::sleep_for(kPauseAfterFile);
        if (written != static_cast<int>(trailer.size()))
            return fail(window, FWDL_ERR_WRITE, -4);
    }
    PostProgressMessage(window, FWDL_MSG_DONE, 0);
    return 0;
}
