#include "NetTransferThread.h"

#include <QDateTime>
#include <config/AppSettings.h>
#include <config/BoundLibraries.h>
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

constexpr int kDefaultRawPort = 9100;
constexpr int kStatusTries = 3;
constexpr int kConnectAttempts = 10;
constexpr auto kConnectRetryPause = 100ms;
constexpr int kFileWatchReads = 5;
constexpr auto kFileWatchPause = 200ms;
constexpr int kFinalWatchPasses = 10;
constexpr auto kFinalWatchPause = 1000ms;
constexpr int kFinalWatchMisses = 3;

bool isMcuEntry(const FirmwareEntry& entry)
{
    return entry.Content.compare(QStringLiteral("MCUFW"), Qt::CaseInsensitive) == 0;
}

} // namespace

NetTransferThread::NetTransferThread(const AppSettings& settings, const BoundFunctions& bound,
                                     const FirmwarePackage& package, std::vector<NetTransferTarget>& targets)
    : m_settings(settings)
    , m_bound(bound)
    , m_package(package)
    , m_targets(targets)
{
}

void NetTransferThread::run(DownloadContext& context, TransferView& view)
{
    for (NetTransferTarget& target : m_targets) {
        if (context.stopState != kStopNone)
            break;
        if (!updatePrinter(target, context, view))
            break;
    }
}

bool NetTransferThread::updatePrinter(NetTransferTarget& t, DownloadContext& c, TransferView& view)
{
    const AppSettings& s = m_settings;
    const BoundFunctions& f = m_bound;
    const QByteArray address = t.addressText.toUtf8();
    const QByteArray& community = c.community;
    const QString caption = LoadText(s, 900);
    const auto transferError = [&] {
        view.showMessage(QMessageBox::Critical, caption,
                         LoadText(s, 902) + QStringLiteral("\n\t") + t.addressText);
    };
    // One line per printer for whoever watches the system log.
    const auto logOutcome = [&](const QString& what) {
        platform::debugOutput(QStringLiteral("FWDL: Update %1 \"%2\": transferResult = %3 (%4) at %5")
                                  .arg(t.addressText, t.name)
                                  .arg(t.transferResult)
                                  .arg(what, QDateTime::currentDateTimeUtc().toString(Qt::ISODate))
                                  .toStdString());
    };

    // The printer line, then readiness.
    view.setPrinterLine(LoadText(s, 207) + QLatin1Char(' ') + (t.name.isEmpty() ? t.addressText : t.name));
    PRINTER_STATUS status {};
    const bool statusRead = f.NetworkReadStatusV3
        && f.NetworkReadStatusV3(address.constData(), community.constData(), kStatusTries, &status);
    if (!statusRead
        || !IsUpdateGranted(s.config(), status.printer_state, status.error_class, status.error_code)) {
        view.showMessage(QMessageBox::Critical, caption, LoadText(s, 912));
        t.transferResult = kTransferFailed;
        logOutcome(statusRead ? QStringLiteral("not ready") : QStringLiteral("status not read"));
        return false;
    }

    int port = 0;
    if (!f.GetRAWPortNum || !f.GetRAWPortNum(address.constData(), community.constData(), &port))
        port = kDefaultRawPort;

    bool success = true;
    bool errorSeen = false;
    unsigned char errorClass = 0;
    unsigned char errorCode = 0;
    int position = 0; // where the bar stands: the thread is its only writer
    view.enableCancel(true);

    // Reads the printer's error bytes once; true when they were read.
    const auto readErrors = [&] {
        unsigned char cls = 0, code = 0;
        if (!ReadNetErrorDetails(f, address.constData(), community.constData(), cls, code))
            return false;
        if (IsDownloadError(cls, code)) {
            errorSeen = true;
            errorClass = cls;
            errorCode = code;
        }
        return true;
    };

    NetworkChannel channel(f, address, port, s.m_iSendTimeout);
    channel.setConnectAttempts(kConnectAttempts, kConnectRetryPause);
    const std::string variant = t.variantCode.toStdString();
    const int fileCount = static_cast<int>(m_package.rows.size());

    PackageSend package;
    package.fileCount = fileCount;
    package.trailerShortEnds = false; // the printer fails, the files go on as the trailer says
    package.filePath = [&](int j) {
        const FirmwareRow& row = m_package.rows[static_cast<size_t>(j)];
        if (isMcuEntry(row.entry) && t.variantCode.isEmpty())
            return QString(); // no MCU file can be chosen for this printer
        return ChooseFirmwareFile(s.config(), s.m_szModuleDir, j, row, variant);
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
    package.tail = [&](int j, const StreamSink& sink) {
        // A sub-command that does not go out is reported; the others still follow.
        SendEntryTail(m_package.rows[static_cast<size_t>(j)].entry, sink, &c.stopState, [&](int) {
            transferError();
            return true;
        });
        return true;
    };
    package.afterFile = [&](int, const Trailer& trailer, bool trailerWhole) {
        if (!trailerWhole)
            return;
        if (trailer != kTrailerNext)
            view.enableCancel(false);
        for (int i = 0; i < kFileWatchReads && !errorSeen; ++i) {
            std::this_thread::sleep_for(kFileWatchPause);
            readErrors();
        }
    };

    ProgressFeed feed(view, c, m_package.totalSize, position);
    const SendOutcome outcome = SendPackage(channel, package, feed);
    if (outcome.trailerShort) {
        t.transferResult = kTransferFailed;
        success = false;
    }
    switch (outcome.failure) {
    case SendFailure::None:
        break;
    case SendFailure::Connect:
        transferError();
        t.transferResult = kTransferFailed;
        c.stopState = kStopFailed;
        logOutcome(QStringLiteral("no connection"));
        return false;
    case SendFailure::File:
        if (outcome.step == SendStep::ChooseFile) {
            transferError();
            t.transferResult = kTransferFailed;
            c.stopState = kStopFailed;
            logOutcome(QStringLiteral("no variant code for the MCU file"));
            return false;
        }
        view.showMessage(QMessageBox::Critical, caption,
                         LoadText(s, 901) + QStringLiteral("\n\t") + outcome.filePath);
        t.transferResult = kTransferFailed;
        logOutcome(QStringLiteral("file not read"));
        return false;
    case SendFailure::Write:
    case SendFailure::NotReady:
        // A block (or the end of a file) the printer did not take: this
        // printer failed, its watch still runs.
        transferError();
        t.transferResult = kTransferFailed;
        success = false;
        break;
    }

    // The final watch while the printer takes the firmware in.
    const int p0 = position;
    int misses = 0;
    for (int pass = 0; pass < kFinalWatchPasses && !errorSeen && c.stopState == kStopNone; ++pass) {
        std::this_thread::sleep_for(kFinalWatchPause);
        if (readErrors()) {
            misses = 0;
            position = p0 + (pass + 1) * (100 - p0) / kFinalWatchPasses;
            view.setProgress(position);
            if (errorSeen) {
                c.stopState = kStopFailed;
                break;
            }
        } else if (++misses >= kFinalWatchMisses) {
            break;
        }
    }

    if (c.stopState == kStopNone) {
        position = 100;
        view.setProgress(position);
    }
    if (c.stopState == kStopNone && success && !errorSeen)
        t.transferResult = kTransferDone;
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
