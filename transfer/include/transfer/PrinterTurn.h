// One printer's turn in a firmware transfer, the same for the network and the
// USB transfer thread: the printer line, the readiness check, the package with
// its trailer rule and error watches, the final watch, the messages, the
// outcome and its debug line, and the loop over the ticked printers. A thread
// gives only what differs: how a printer is checked, reached and asked for its
// error bytes, and a few policy values.
#pragma once

#include "transfer/TransferResult.h"
#include "transfer/TurnOutcome.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class AppSettings;
class PackageCopy;
class SendChannel;
struct FirmwarePackage;

// stopState values.
enum StopState : int {
    kStopNone = 0, // running
    kStopCancelled = 1, // the user cancelled
    kStopFailed = 2, // a printer reported a download error or could not be reached
};

// Shared by the dialog and its transfer thread.
struct DownloadContext
{
    QByteArray community; // at most 39 bytes
    std::atomic<int> stopState { kStopNone };
};

// What a transfer thread may do to the dialog. Every call is carried to the
// dialog's thread; the thread never touches a widget itself.
class TransferView
{
public:
    virtual ~TransferView() = default;
    virtual void setPrinterLine(const QString& text) = 0;
    virtual void setProgress(int position) = 0;
    virtual void enableCancel(bool enable) = 0;
    // An error a person must see; returns once it has been seen (a dialog's
    // box closed).
    virtual void showError(const QString& caption, const QString& text) = 0;
};

// The work of one transfer thread (network or USB).
class TransferJob
{
public:
    virtual ~TransferJob() = default;
    virtual void run(DownloadContext& context, TransferView& view) = 0;
};

// Where the two ways to a printer differ.
struct TurnPolicy
{
    // The error watch after a file runs right after its trailer (USB), or
    // after its sub-commands and the end of its connection, and only when the
    // trailer went out whole (network).
    bool watchRightAfterTrailer = false;
    // A block, trailer or sub-command the printer does not take abandons it:
    // next printer, no final watch (USB). Otherwise the printer has failed and
    // its turn goes on; a trailer cut short is no message, a sub-command that
    // does not go out is, and the other sub-commands follow (network).
    bool abandonOnWriteFailure = false;
    // The final watch runs while the channel is still open, after the last
    // file (USB), or after the package, also after a failed block (network).
    bool finalWatchOnOpenChannel = false;
    // Failed reads in a row that end the final watch.
    int finalWatchMisses = 1;
    // An "MCUFW" entry has no file for a printer without variant code
    // (network), or looks for the key "FileName_" alone (USB).
    bool mcuFileNeedsVariant = false;
};

// What a thread does for one printer, when the turn asks.
class PrinterLink
{
public:
    virtual ~PrinterLink() = default;
    // None when the printer may be updated; else why not (StatusNotRead,
    // NotReady, PortBusy).
    virtual std::optional<TurnOutcome> checkReadiness() = 0;
    // The way to the printer for the package (closed by the package); null
    // when it cannot be had.
    virtual SendChannel* openChannel() = 0;
    // The printer's error bytes, read once; false when they cannot be read.
    virtual bool readErrors(unsigned char& errorClass, unsigned char& errorCode) = 0;
    // Gives back what the turn held (the USB port lock), before any message
    // about the printer's end.
    virtual void release() { }
};

// A ticked row as a turn sees it.
struct TurnTarget
{
    const QString* column0; // the address or the USB serial number: messages name it
    const QString* name; // column 1
    const QByteArray* variantCode;
    int* transferResult; // the row's; written by the turn
};

// One printer's turn on its own, with its own context and view (the fleet runs
// several side by side). The printer is sent `copy`, which must have passed
// its check (PackageCopy::check) and may serve several turns at once.
TurnReport RunPrinterTurn(const AppSettings& settings, const FirmwarePackage& package,
                          const PackageCopy& copy, const TurnPolicy& policy, DownloadContext& context,
                          TransferView& view, TurnTarget target, PrinterLink& link);

// A transfer thread: the package copied and checked once, then the ticked
// printers one after another, each in its turn and each sent that copy, until
// a turn ends the run or a stop is asked for.
class PrinterTurns : public TransferJob
{
public:
    void run(DownloadContext& context, TransferView& view) final;

protected:
    // Borrowed; they must outlive the run.
    PrinterTurns(const AppSettings& settings, const FirmwarePackage& package, TurnPolicy policy);

    virtual int printerCount() const = 0;
    virtual TurnTarget target(int index) = 0;
    // The link to printer `index` for its turn (`context` outlives it).
    virtual std::unique_ptr<PrinterLink> link(int index, const DownloadContext& context) = 0;

private:
    const AppSettings& m_settings;
    const FirmwarePackage& m_package;
    TurnPolicy m_policy;
};

// The turns over one list's ticked rows: `Target` holds name, variantCode and
// transferResult, and `Column0` is the text its messages name it by.
template<class Target, QString Target::*Column0> class PrinterTurnsOver : public PrinterTurns
{
protected:
    // `targets` are borrowed and receive their transferResult.
    PrinterTurnsOver(const AppSettings& settings, const FirmwarePackage& package, TurnPolicy policy,
                     std::vector<Target>& targets)
        : PrinterTurns(settings, package, policy)
        , m_targets(targets)
    {
    }

    // The link to `target` for its turn (`context` outlives it).
    virtual std::unique_ptr<PrinterLink> linkTo(const Target& target, const DownloadContext& context) = 0;

private:
    int printerCount() const final { return static_cast<int>(m_targets.size()); }
    TurnTarget target(int index) final
    {
        Target& t = m_targets[static_cast<size_t>(index)];
        return { &(t.*Column0), &t.name, &t.variantCode, &t.transferResult };
    }
    std::unique_ptr<PrinterLink> link(int index, const DownloadContext& context) final
    {
        return linkTo(m_targets[static_cast<size_t>(index)], context);
    }

    std::vector<Target>& m_targets;
};
