#include "transfer/CommandLineSend.h"

#include <chrono>
#include <thread>
#include <transfer/Channels.h>
#include <transfer/PackageCopy.h>
#include <transfer/Readiness.h>

namespace {

constexpr int kRawPort = 9100;
constexpr int kStatusReads = 3;
constexpr int kStatusTries = 3;
constexpr auto kStatusRetryPause = std::chrono::milliseconds(100);

// The window hears every block; the terminal sees its bar or lines.
class Observer : public SendObserver
{
public:
    explicit Observer(const CommandLineReport& report)
        : m_report(report)
    {
    }
    void fileStarted(int index, int count, const QString& path, uint64_t size) override
    {
        if (m_report.terminal)
            m_report.terminal->fileStarted(index, count, path, size);
    }
    void blockSent(int index, int count, uint64_t sent, uint64_t size, int percent) override
    {
        m_report.poster.post(FWDL_MSG_PROGRESS, percent);
        if (m_report.terminal)
            m_report.terminal->blockSent(index, count, sent, size, percent);
    }
    void fileSent(int index, int count, uint64_t size) override
    {
        if (m_report.terminal)
            m_report.terminal->fileSent(index, count, size);
    }

private:
    const CommandLineReport& m_report;
};

// The command-line package: the FileName files in order, nothing after them,
// named as the file read for this send says, sent from the copy.
PackageSend commandLinePackage(const AppSettings& s, const ConfigSource& cfg, const PackageCopy& copy)
{
    PackageSend package;
    package.fileCount = s.m_iFwCount;
    package.copy = &copy;
    package.filePath
        = [&s, cfg](int i) { return FirmwareFilePath(s.m_szModuleDir, CommandLineFileName(cfg, i)); };
    return package;
}

// Called once the channel is closed: one final message, one line, the code.
int report(const CommandLineReport& r, const QString& printer, const SendOutcome& outcome)
{
    const SendReport pair = ReportOf(outcome.failure);
    r.poster.post(pair.wParam, pair.lParam);
    if (r.terminal)
        r.terminal->outcome(printer, outcome);
    return pair.result;
}

SendOutcome notReady(const PRINTER_STATUS* status)
{
    SendOutcome o;
    o.failure = SendFailure::NotReady;
    o.step = SendStep::Status;
    o.statusRead = status != nullptr;
    if (status) {
        o.printerState = status->printer_state;
        o.errorClass = status->error_class;
        o.errorCode = status->error_code;
    }
    return o;
}

// The package read once into its copy, each file without a digest said once.
PackageCopy copyPackage(const AppSettings& s, const ConfigSource& cfg, const CommandLineReport& r)
{
    PackageCopy copy = PackageCopy::make(cfg, s.m_szModuleDir, s.m_iFwCount);
    if (r.terminal) {
        for (const QString& note : copy.uncheckedNotes())
            r.terminal->note(note);
    }
    return copy;
}

// Every file with a digest checked against it, before any printer is
// touched: a file cut short must not reach one. Nothing when all match.
std::optional<SendOutcome> refusedPackage(const AppSettings& s, const PackageCopy& copy)
{
    const PackageFileCheck& check = copy.check();
    if (check.ok())
        return std::nullopt;
    SendOutcome o;
    o.failure = SendFailure::File;
    o.step = SendStep::VerifyFile;
    o.fileIndex = check.index;
    o.fileCount = s.m_iFwCount;
    o.filePath = check.path;
    o.fileProblem = DescribePackageFileProblem(check.problem);
    return o;
}

} // namespace

void ProgressPoster::post(uint64_t wParam, int64_t lParam)
{
    if (!m_window)
        return;
    // A message window queues only a few datagrams, so a post waits (bounded)
    // for room rather than drop a message. Once the window has kept a sender
    // waiting the full time, progress is posted without waiting, so a hung
    // caller cannot stall the update; the final result always gets its wait.
    const bool final = wParam == FWDL_MSG_DONE || wParam == FWDL_MSG_FAILED;
    if (!final && m_stalled) {
        platform::postMessage(*m_window, FWDL_MSG, wParam, lParam);
        return;
    }
    const int waitMs = final ? 2000 : 1000;
    if (!platform::postMessageWait(*m_window, FWDL_MSG, wParam, lParam, waitMs) && !final)
        m_stalled = true;
}

int SendFirmwareUsb(const AppContext& context, const QString& printerName, const CommandLineReport& r)
{
    // One read of the file serves the check, the readiness and the file names.
    const ConfigSource cfg = context.settings.config();
    const PackageCopy copy = copyPackage(context.settings, cfg, r);
    if (const std::optional<SendOutcome> refused = refusedPackage(context.settings, copy))
        return report(r, printerName, *refused);
    UsbChannel channel(context.bound, printerName);
    Observer observer(r);
    const SendOutcome outcome = [&] {
        if (!channel.connect()) {
            SendOutcome o;
            o.failure = SendFailure::Connect;
            o.step = SendStep::Connect;
            return o;
        }
        PRINTER_STATUS status {};
        if (!channel.readStatus(status))
            return notReady(nullptr);
        if (!IsUpdateGranted(cfg, status.printer_state, status.error_class, status.error_code))
            return notReady(&status);
        return SendPackage(channel, commandLinePackage(context.settings, cfg, copy), observer);
    }();
    channel.close();
    return report(r, printerName, outcome);
}

int SendFirmwareNet(const AppContext& context, const QString& target, const CommandLineReport& r)
{
    const BoundFunctions& f = context.bound;
    const AppSettings& s = context.settings;
    const qsizetype slash = target.indexOf(QLatin1Char('/'));
    const QString printer = slash < 0 ? target : target.left(slash);
    const QByteArray address = Utf8Prefix(printer, 127);
    const QByteArray community = slash < 0 ? DefaultCommunity() : Utf8Prefix(target.mid(slash + 1), 63);

    const ConfigSource cfg = s.config();
    const PackageCopy copy = copyPackage(s, cfg, r);
    if (const std::optional<SendOutcome> refused = refusedPackage(s, copy))
        return report(r, printer, *refused);

    PRINTER_STATUS status {};
    bool statusRead = false;
    for (int attempt = 0; attempt < kStatusReads && !statusRead; ++attempt) {
        statusRead = f.NetworkReadStatusV3
            && f.NetworkReadStatusV3(address.constData(), community.constData(), kStatusTries, &status);
        if (!statusRead)
            std::this_thread::sleep_for(kStatusRetryPause);
    }
    if (!statusRead)
        return report(r, printer, notReady(nullptr));
    if (!IsUpdateGranted(cfg, status.printer_state, status.error_class, status.error_code))
        return report(r, printer, notReady(&status));

    NetworkChannel channel(f, address, kRawPort, s.m_iSendTimeout);
    Observer observer(r);
    return report(r, printer, SendPackage(channel, commandLinePackage(s, cfg, copy), observer));
}
