#include "transfer/PrinterTurn.h"

#include "transfer/FirmwarePackage.h"
#include "transfer/PackageCopy.h"
#include "transfer/Readiness.h"
#include "transfer/SendCore.h"

#include <QDateTime>
#include <algorithm>
#include <array>
#include <chrono>
#include <config/AppSettings.h>
#include <optional>
#include <platform/System.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr int kFileWatchReads = 5;
constexpr auto kFileWatchPause = 200ms;
constexpr int kFinalWatchPasses = 10;
constexpr auto kFinalWatchPause = 1000ms;
// The data fill the bar to here; the final watch does the rest.
constexpr int kDataShare = 95;

enum class TurnEnd { NextPrinter, EndRun };

// Failures that end the run, by the step of the package they happened in: the
// printer is marked failed; the transfer error names the printer, the file
// error the file.
struct RunEnder
{
    SendStep step;
    bool fileError;
    bool stopsFailed; // stopState 2
    TurnOutcome outcome;
};
constexpr std::array<RunEnder, 5> kRunEnders { {
    { SendStep::Connect, false, true, TurnOutcome::NoConnection },
    { SendStep::ChooseFile, false, true, TurnOutcome::NoMcuVariant },
    { SendStep::Package, true, false, TurnOutcome::FileNotRead },
    { SendStep::OpenFile, true, false, TurnOutcome::FileNotRead },
    { SendStep::ReadFile, true, false, TurnOutcome::FileNotRead },
} };

bool isMcuEntry(const FirmwareEntry& entry)
{
    return entry.Content.compare(QStringLiteral("MCUFW"), Qt::CaseInsensitive) == 0;
}

// The debug line of one printer's outcome. One pass over the pattern, so a
// value that holds "%2" (an IPv6 scope, a printer's name) stays as it is.
QString outcomeLine(const QString& printer, const QString& name, int transferResult, const QString& what)
{
    return QStringLiteral("FWDL: Update %1 \"%2\": transferResult = %3 (%4) at %5")
        .arg(printer, name, QString::number(transferResult), what,
             QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
}

// Feeds the bar from the bytes sent to this printer over all its files.
class ProgressFeed : public SendObserver
{
public:
    ProgressFeed(TransferView& view, const DownloadContext& context, qint64 totalSize, int& position)
        : m_view(view)
        , m_context(context)
        , m_total(totalSize)
        , m_position(position)
    {
    }
    void fileStarted(int, int, const QString&, uint64_t) override
    {
        m_before += m_lastSent;
        m_lastSent = 0;
    }
    void blockSent(int, int, uint64_t sent, uint64_t, int) override
    {
        m_lastSent = sent;
        if (m_context.stopState != kStopNone || m_total <= 0)
            return; // a package of no declared size shows no data progress
        const uint64_t bytes = m_before + sent;
        const auto percent
            = static_cast<int>(std::min<uint64_t>(bytes * 100 / static_cast<uint64_t>(m_total), 100));
        m_position = percent * kDataShare / 100;
        m_view.setProgress(m_position);
    }

private:
    TransferView& m_view;
    const DownloadContext& m_context;
    qint64 m_total;
    int& m_position;
    uint64_t m_before = 0;
    uint64_t m_lastSent = 0;
};

// One printer's turn.
class Turn
{
public:
    Turn(const AppSettings& settings, const FirmwarePackage& package, const PackageCopy& copy,
         const TurnPolicy& policy, DownloadContext& context, TransferView& view, TurnTarget target,
         PrinterLink& link)
        : m_settings(settings)
        , m_package(package)
        , m_copy(copy)
        , m_policy(policy)
        , m_context(context)
        , m_view(view)
        , m_target(target)
        , m_link(link)
        , m_variant(target.variantCode->toStdString())
    {
    }

    TurnEnd run();
    const TurnReport& report() const { return m_report; }

private:
    // The turn goes on: nothing stops it, or a cancel came once the printer
    // had its whole firmware (then it gets its sub-commands and its watch,
    // and only the printers after it are spared).
    bool going() const
    {
        const int stop = m_context.stopState;
        return stop == kStopNone || (m_complete && stop == kStopCancelled);
    }
    void setResult(int result) { *m_target.transferResult = result; }
    QString caption() const { return LoadText(m_settings, 900); }
    void transferError();
    void logOutcome(TurnOutcome outcome);
    bool readErrors();
    void fileWatch(const Trailer& trailer);
    void finalWatch();
    PackageSend package();
    // What a failed send means for the turn; none: the turn goes on.
    std::optional<TurnEnd> afterFailure(const SendOutcome& outcome);

    const AppSettings& m_settings;
    const FirmwarePackage& m_package;
    const PackageCopy& m_copy;
    const TurnPolicy& m_policy;
    DownloadContext& m_context;
    TransferView& m_view;
    TurnTarget m_target;
    PrinterLink& m_link;
    std::string m_variant;
    bool m_success = true;
    bool m_errorSeen = false;
    unsigned char m_errorClass = 0;
    unsigned char m_errorCode = 0;
    bool m_complete = false; // the last trailer went out whole
    bool m_errorShown = false; // the transfer error was shown for this printer
    int m_position = 0; // where the bar stands: the thread is its only writer
    TurnReport m_report;
};

TurnEnd Turn::run()
{
    const QString& name = *m_target.name;
    m_view.setPrinterLine(LoadText(m_settings, 207) + QLatin1Char(' ')
                          + (name.isEmpty() ? *m_target.column0 : name));
    if (const std::optional<TurnOutcome> notReady = m_link.checkReadiness()) {
        m_link.release();
        m_view.showError(caption(), LoadText(m_settings, 912));
        setResult(kTransferFailed);
        logOutcome(*notReady);
        return TurnEnd::EndRun;
    }
    SendChannel* channel = m_link.openChannel();
    if (!channel) {
        m_link.release();
        transferError();
        logOutcome(TurnOutcome::ChannelNotOpened);
        return TurnEnd::NextPrinter;
    }
    m_view.enableCancel(true);

    ProgressFeed feed(m_view, m_context, m_package.totalSize, m_position);
    const SendOutcome outcome = SendPackage(*channel, package(), feed);
    if (outcome.trailerShort) {
        setResult(kTransferFailed);
        m_success = false;
    }
    if (const std::optional<TurnEnd> end = afterFailure(outcome))
        return *end;
    if (!m_policy.finalWatchOnOpenChannel)
        finalWatch();

    if (going()) {
        m_position = 100;
        m_view.setProgress(m_position);
        if (m_success && !m_errorSeen)
            setResult(kTransferDone);
    }
    m_link.release();
    if (m_errorSeen) {
        m_report.downloadError = GetDownloadErrorName(m_errorClass, m_errorCode);
        m_view.showError(caption(), LoadText(m_settings, 902) + QLatin1Char(' ') + m_report.downloadError);
        logOutcome(TurnOutcome::DownloadError);
        return TurnEnd::EndRun;
    }
    logOutcome(*m_target.transferResult == kTransferDone   ? TurnOutcome::Updated
                   : m_context.stopState == kStopCancelled ? TurnOutcome::Cancelled
                                                           : TurnOutcome::Failed);
    return TurnEnd::NextPrinter;
}

void Turn::transferError()
{
    // One failure of a printer is one message, whichever step noticed it
    // first: a connection that went away fails the sub-commands and the end
    // of the file alike.
    if (m_errorShown)
        return;
    m_errorShown = true;
    m_view.showError(caption(), LoadText(m_settings, 902) + QStringLiteral("\n\t") + *m_target.column0);
}

void Turn::logOutcome(TurnOutcome outcome)
{
    // One line per printer for whoever watches the system log.
    m_report.outcome = outcome;
    platform::debugOutput(
        outcomeLine(*m_target.column0, *m_target.name, *m_target.transferResult, m_report.words())
            .toStdString());
}

bool Turn::readErrors()
{
    unsigned char errorClass = 0;
    unsigned char errorCode = 0;
    if (!m_link.readErrors(errorClass, errorCode))
        return false;
    if (IsDownloadError(errorClass, errorCode)) {
        m_errorSeen = true;
        m_errorClass = errorClass;
        m_errorCode = errorCode;
    }
    return true;
}

void Turn::fileWatch(const Trailer& trailer)
{
    if (trailer != kTrailerNext)
        m_view.enableCancel(false);
    for (int i = 0; i < kFileWatchReads && !m_errorSeen; ++i) {
        std::this_thread::sleep_for(kFileWatchPause);
        readErrors();
    }
}

void Turn::finalWatch()
{
    // While the printer takes the firmware in; it fills the rest of the bar.
    const int p0 = m_position;
    int misses = 0;
    for (int pass = 0; pass < kFinalWatchPasses && !m_errorSeen && going(); ++pass) {
        std::this_thread::sleep_for(kFinalWatchPause);
        if (!readErrors()) {
            if (++misses >= m_policy.finalWatchMisses)
                break;
            continue;
        }
        misses = 0;
        m_position = p0 + (pass + 1) * (100 - p0) / kFinalWatchPasses;
        m_view.setProgress(m_position);
        if (m_errorSeen) {
            m_context.stopState = kStopFailed;
            break;
        }
    }
}

PackageSend Turn::package()
{
    const auto row = [this](int j) -> const FirmwareRow& { return m_package.rows[static_cast<size_t>(j)]; };
    PackageSend p;
    p.fileCount = static_cast<int>(m_package.rows.size());
    p.copy = &m_copy;
    p.trailerShortEnds = m_policy.abandonOnWriteFailure;
    p.filePath = [this, row](int j) {
        if (m_policy.mcuFileNeedsVariant && isMcuEntry(row(j).entry) && m_target.variantCode->isEmpty())
            return QString(); // no MCU file can be chosen for this printer
        return ChooseFirmwareFile(m_settings.config(), m_settings.m_szModuleDir, j, row(j), m_variant);
    };
    p.trailer = [this](int j, int count) -> const Trailer& {
        if (m_context.stopState == kStopCancelled)
            return kTrailerGiveUp;
        if (j + 1 < count && !m_errorSeen)
            return kTrailerNext;
        if (m_errorSeen) {
            m_context.stopState = kStopFailed;
            return kTrailerGiveUp;
        }
        return kTrailerLast;
    };
    p.afterTrailer = [this](int, const Trailer& trailer) {
        if (trailer == kTrailerLast)
            m_complete = true;
        if (m_policy.watchRightAfterTrailer)
            fileWatch(trailer);
    };
    p.tail = [this, row](int j, const StreamSink& sink) {
        const std::atomic<int>* stop = m_complete ? nullptr : &m_context.stopState;
        if (m_policy.abandonOnWriteFailure)
            return SendEntryTail(row(j).entry, sink, stop) != TailResult::Failed;
        SendEntryTail(row(j).entry, sink, stop, [this](int) {
            transferError();
            return true;
        });
        return true;
    };
    p.afterFile = [this](int, const Trailer& trailer, bool trailerWhole) {
        if (!m_policy.watchRightAfterTrailer && trailerWhole)
            fileWatch(trailer);
        if (m_policy.finalWatchOnOpenChannel && trailer != kTrailerNext)
            finalWatch();
    };
    return p;
}

std::optional<TurnEnd> Turn::afterFailure(const SendOutcome& outcome)
{
    if (outcome.failure == SendFailure::None)
        return std::nullopt;
    // A cancel that ended the wait for the printer's connection: the run ends
    // cancelled, not failed.
    if (outcome.step == SendStep::Connect && m_context.stopState == kStopCancelled) {
        m_link.release();
        logOutcome(TurnOutcome::Cancelled);
        return TurnEnd::EndRun;
    }
    const auto ender = std::find_if(kRunEnders.begin(), kRunEnders.end(),
                                    [&](const RunEnder& r) { return r.step == outcome.step; });
    if (ender != kRunEnders.end()) {
        m_link.release();
        if (ender->fileError)
            m_view.showError(caption(),
                             LoadText(m_settings, 901) + QStringLiteral("\n\t") + outcome.filePath);
        else
            transferError();
        setResult(kTransferFailed);
        if (ender->stopsFailed)
            m_context.stopState = kStopFailed;
        logOutcome(ender->outcome);
        return TurnEnd::EndRun;
    }
    // A block, trailer, sub-command or end of a file the printer did not take.
    if (m_policy.abandonOnWriteFailure) {
        m_link.release();
        transferError();
        if (outcome.step == SendStep::WriteBlock) // only a failed block marks an abandoned printer
            setResult(kTransferFailed);
        logOutcome(TurnOutcome::Abandoned);
        return TurnEnd::NextPrinter;
    }
    transferError();
    setResult(kTransferFailed);
    m_success = false;
    return std::nullopt;
}

} // namespace

TurnReport RunPrinterTurn(const AppSettings& settings, const FirmwarePackage& package,
                          const PackageCopy& copy, const TurnPolicy& policy, DownloadContext& context,
                          TransferView& view, TurnTarget target, PrinterLink& link)
{
    Turn turn(settings, package, copy, policy, context, view, target, link);
    const TurnEnd end = turn.run();
    TurnReport report = turn.report();
    report.nextPrinter = end == TurnEnd::NextPrinter;
    return report;
}

PrinterTurns::PrinterTurns(const AppSettings& settings, const FirmwarePackage& package, TurnPolicy policy)
    : m_settings(settings)
    , m_package(package)
    , m_policy(policy)
{
}

void PrinterTurns::run(DownloadContext& context, TransferView& view)
{
    // The package is read once and every file with a digest checked, before
    // any printer is touched: a file cut short by a broken download must
    // reach none, and every printer gets the same checked bytes.
    const PackageCopy copy = PackageCopy::make(m_settings.config(), m_settings.m_szModuleDir,
                                               static_cast<int>(m_package.rows.size()));
    for (const QString& note : copy.uncheckedNotes())
        platform::debugOutput((QStringLiteral("FWDL: ") + note).toStdString());
    const PackageFileCheck& check = copy.check();
    if (!check.ok()) {
        view.showError(LoadText(m_settings, 900),
                       LoadText(m_settings, 901) + QStringLiteral("\n\t") + check.path);
        platform::debugOutput((QStringLiteral("FWDL: package refused: ") + check.path + u' '
                               + DescribePackageFileProblem(check.problem))
                                  .toStdString());
        return;
    }
    for (int i = 0; i < printerCount(); ++i) {
        if (context.stopState != kStopNone)
            break;
        const std::unique_ptr<PrinterLink> printer = link(i, context);
        if (!RunPrinterTurn(m_settings, m_package, copy, m_policy, context, view, target(i), *printer)
                 .nextPrinter)
            break;
    }
}
