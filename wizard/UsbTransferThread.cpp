#include "UsbTransferThread.h"

#include <QDateTime>
#include <config/AppSettings.h>
#include <config/BoundLibraries.h>
#include <array>
#include <chrono>
#include <platform/System.h>
#include <thread>
#include <transfer/Channels.h>
#include <transfer/FirmwarePackage.h>
#include <transfer/Readiness.h>
#include <transfer/SendCore.h>

namespace wizard {

namespace {

using namespace std::chrono_literals;

constexpr int kPathBytes = 260;
constexpr int kDeviceIdBytes = 512;
constexpr int kTrailerWatchReads = 5;
constexpr auto kTrailerWatchPause = 200ms;
constexpr int kFinalWatchPasses = 10;
constexpr auto kFinalWatchPause = 1000ms;

} // namespace

UsbTransferThread::UsbTransferThread(const AppSettings& settings, UsbPortContext port,
                                     const FirmwarePackage& package, std::vector<UsbTransferTarget>& targets)
    : m_settings(settings)
    , m_port(std::move(port))
    , m_package(package)
    , m_targets(targets)
{
}

void UsbTransferThread::run(DownloadContext& context, TransferView& view)
{
    for (UsbTransferTarget& target : m_targets) {
        if (context.stopState != kStopNone)
            break;
        if (!updatePrinter(target, context, view))
            break;
    }
}

bool UsbTransferThread::updatePrinter(UsbTransferTarget& t, DownloadContext& c, TransferView& view)
{
    const AppSettings& s = m_settings;
    const BoundFunctions& f = m_port.bound;
    const unsigned short device = t.deviceNumber;
    const QString caption = LoadText(s, 900);
    const auto transferError = [&] {
        view.showMessage(QMessageBox::Critical, caption,
                         LoadText(s, 902) + QStringLiteral("\n\t") + t.serial);
    };
    // One line per printer for whoever watches the system log.
    const auto logOutcome = [&](const QString& what) {
        platform::debugOutput(QStringLiteral("FWDL: Update %1 \"%2\": transferResult = %3 (%4) at %5")
                                  .arg(t.serial, t.name)
                                  .arg(t.transferResult)
                                  .arg(what, QDateTime::currentDateTimeUtc().toString(Qt::ISODate))
                                  .toStdString());
    };

    view.setPrinterLine(LoadText(s, 207) + QLatin1Char(' ') + (t.name.isEmpty() ? t.serial : t.name));

    // Readiness, under the port lock that is then held for the printer's whole turn.
    std::array<char, kPathBytes> path {};
    if (f.DUGetDevicePath)
        f.DUGetDevicePath(path.data(), device);
    path.back() = '\0';
    PortLock lock;
    const bool busy = LockPrinterPort(m_port, path.data(), lock) != 0;
    PRINTER_STATUS status {};
    bool statusRead = false;
    if (!busy && f.DUGetDeviceID && f.DecodeStatusFromDeviceID) {
        std::array<char, kDeviceIdBytes> id {};
        if (f.DUGetDeviceID(id.data(), device) != 0) {
            id.back() = '\0';
            statusRead = f.DecodeStatusFromDeviceID(id.data(), &status) != 0;
        }
    }
    if (!statusRead
        || !IsUpdateGranted(s.config(), status.printer_state, status.error_class, status.error_code)) {
        lock.reset();
        view.showMessage(QMessageBox::Critical, caption, LoadText(s, 912));
        t.transferResult = kTransferFailed;
        logOutcome(busy             ? QStringLiteral("port busy")
                       : statusRead ? QStringLiteral("not ready")
                                    : QStringLiteral("status not read"));
        return false;
    }

    DirectUsbChannel channel(f, device);
    if (!channel.connect()) {
        lock.reset();
        transferError();
        logOutcome(QStringLiteral("channel not opened"));
        return true;
    }

    bool errorSeen = false;
    unsigned char errorClass = 0;
    unsigned char errorCode = 0;
    int position = 0; // where the bar stands: the thread is its only writer
    view.enableCancel(true);

    // Reads the printer's error bytes once; true when they were read.
    const auto readErrors = [&] {
        unsigned char cls = 0, code = 0;
        if (!ReadUsbErrorDetails(f, device, cls, code))
            return false;
        if (IsDownloadError(cls, code)) {
            errorSeen = true;
            errorClass = cls;
            errorCode = code;
        }
        return true;
    };

    const std::string variant = t.variantCode.toStdString();
    PackageSend package;
    package.fileCount = static_cast<int>(m_package.rows.size());
    // An "MCUFW" entry for a printer without a variant code looks for the key
    // "FileName_" alone.
    package.filePath = [&](int j) {
        return ChooseFirmwareFile(s.config(), s.m_szModuleDir, j, m_package.rows[static_cast<size_t>(j)],
                                  variant);
    };
    package.trailer = [&](int j, int count) -> const Trailer& {
        if (c.stopState == kStopCancelled)
            return kTrailerGiveUp;
        if (j + 1 < count && !errorSeen)
            return kTrailerNext;
        if (errorSeen) {
            c.stopState = kStopFailed;
            return kTrailerGiveUp;
        }
        return kTrailerLast;
    };
    // The printer's verdict on a file is read as soon as its trailer is in,
    // before the pauses and sub-commands.
    package.afterTrailer = [&](int, const Trailer& trailer) {
        if (trailer != kTrailerNext)
            view.enableCancel(false);
        for (int i = 0; i < kTrailerWatchReads && !errorSeen; ++i) {
            std::this_thread::sleep_for(kTrailerWatchPause);
            readErrors();
        }
    };
    // A sub-command that does not go out abandons the printer.
    package.tail = [&](int j, const StreamSink& sink) {
        return SendEntryTail(m_package.rows[static_cast<size_t>(j)].entry, sink, &c.stopState)
            != TailResult::Failed;
    };
    // The final watch after the last file, while the channel is still open. A
    // printer that does not answer ends it at once.
    package.afterFile = [&](int, const Trailer& trailer, bool) {
        if (trailer == kTrailerNext)
            return;
        const int p0 = position;
        for (int pass = 0; pass < kFinalWatchPasses && !errorSeen && c.stopState == kStopNone; ++pass) {
            std::this_thread::sleep_for(kFinalWatchPause);
            if (!readErrors())
                break;
            position = p0 + (pass + 1) * (100 - p0) / kFinalWatchPasses;
            view.setProgress(position);
            if (errorSeen)
                c.stopState = kStopFailed;
        }
    };

    ProgressFeed feed(view, c, m_package.totalSize, position);
    const SendOutcome outcome = SendPackage(channel, package, feed); // closes the channel

    switch (outcome.failure) {
    case SendFailure::None:
        break;
    case SendFailure::File:
        lock.reset();
        view.showMessage(QMessageBox::Critical, caption,
                         LoadText(s, 901) + QStringLiteral("\n\t") + outcome.filePath);
        t.transferResult = kTransferFailed;
        logOutcome(QStringLiteral("file not read"));
        return false;
    case SendFailure::Connect:
    case SendFailure::NotReady:
    case SendFailure::Write:
        // A block, trailer or sub-command the printer did not take: this
        // printer is abandoned, the next one follows. Only a failed block
        // marks it failed.
        lock.reset();
        transferError();
        if (outcome.step == SendStep::WriteBlock)
            t.transferResult = kTransferFailed;
        logOutcome(QStringLiteral("abandoned"));
        return true;
    }

    if (c.stopState == kStopNone) {
        position = 100;
        view.setProgress(position);
        if (!errorSeen)
            t.transferResult = kTransferDone;
    }
    lock.reset();
    if (errorSeen) {
        const QString name = GetDownloadErrorName(errorClass, errorCode);
        view.showMessage(QMessageBox::Critical, caption, LoadText(s, 902) + QLatin1Char(' ') + name);
        logOutcome(QStringLiteral("download error ") + name);
        return false;
    }
    logOutcome(t.transferResult == kTransferDone   ? QStringLiteral("updated")
                   : c.stopState == kStopCancelled ? QStringLiteral("cancelled")
                                                   : QStringLiteral("failed"));
    return true;
}

} // namespace wizard
