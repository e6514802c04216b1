// A fleet run: the printers of a site found (or named), surveyed and chosen,
// then updated with at most N sending at once, each in the wizard's network
// printer turn, followed through its restart and verified by its firmware
// version, every attempt recorded.
#pragma once

#include "fleet/CancelFlag.h"
#include "fleet/History.h"
#include "fleet/Targets.h"

#include <QString>
#include <binding/AppContext.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct FirmwarePackage;
class PackageCopy;

namespace fleet {

struct FleetOptions
{
    std::vector<TargetSpec> targets; // empty: discovery over both families
    std::string community; // for discovery and for targets without one
    std::vector<std::string> models; // keep printers whose model holds one of these (any case)
    std::vector<AddressRange> ranges; // keep printers inside one of these
    std::string expectVersion; // the version after the update; empty: Version of [Fw0]
    bool force = false; // also printers at that version already, and verified ones
    int parallel = 4; // transfers at once, 1..kMaxParallel
    std::chrono::milliseconds restartTimeout { std::chrono::seconds(600) };
    std::chrono::milliseconds pollInterval { std::chrono::seconds(3) };
    // Pause before the one retry of a printer whose connection failed before
    // any byte went out.
    std::chrono::milliseconds retryPause { std::chrono::seconds(5) };
};

inline constexpr int kMaxParallel = 64;

// What the survey decided for a printer.
enum class Verdict {
    Update, // will be sent the package
    Follow, // left restarting by an interrupted run at this package: followed and verified, not sent to
    // Selected too: its turn checks it again, so it is refused (and recorded)
    // unless it became ready meanwhile.
    NotGranted, // its state does not allow an update now
    NotAnswering,
    // Not selected.
    AtVersion, // already runs the expected version
    AlreadyVerified, // the history holds its verified update at this package
    Filtered, // outside the model or address filters
    // Found over IPv6 with a physical address that IPv4 printers share too:
    // it may be one of them, and two streams to one printer must not be. A
    // printer named by its address is never held back so.
    Ambiguous,
};

std::string_view verdictText(Verdict verdict);

// What a printer's status means for an update, beside the family's word.
enum class Readiness {
    Ready, // "Not complete": its state allows the update
    Updating, // it is taking firmware now
    NotReady, // its state does not allow the update
    Completed, // its transfer succeeded
    NoAnswer, // its status could not be read
};

std::string_view readinessText(Readiness readiness);

struct FleetPrinter
{
    // Found
    std::string address; // what it is reached by (IPv4 when it answers on both)
    std::string otherAddress; // the same printer over the other family, when seen
    std::string community;
    int family = 4;
    std::string name;
    std::string model;
    std::string firmware; // before
    std::string variant;
    std::string physicalAddress;
    // Other printers of the run that report the same physical address (a
    // cloned or zeroed MAC): each stays a printer of its own, recorded by its
    // address.
    std::vector<std::string> sharesPhysicalAddressWith;
    std::string statusWord; // the family's word, as the printer lists show it
    Readiness readiness = Readiness::NoAnswer; // what that word means for the update
    unsigned statusCode = 0; // printer_state * 0x10000 + error_class * 0x100 + error_code
    bool statusRead = false;
    Verdict verdict = Verdict::Update;
    // Run
    Outcome outcome = Outcome::InProgress;
    Step step = Step::Selected;
    std::string versionAfter;
    std::string detail; // the turn's outcome words, or why it failed
    int percent = 0; // of the printer's data
    std::int64_t attemptId = 0;

    // Selected printers are recorded and must end verified for the run to succeed.
    bool selected() const
    {
        return verdict == Verdict::Update || verdict == Verdict::Follow || verdict == Verdict::NotGranted
            || verdict == Verdict::NotAnswering;
    }
    PrinterIdentity identity() const
    {
        return { address, name, physicalAddress, !sharesPhysicalAddressWith.empty() };
    }
};

// Told what happens; called from several threads, one call at a time.
class FleetEvents
{
public:
    virtual ~FleetEvents() = default;
    virtual void surveyed(const std::vector<FleetPrinter>& /*printers*/) { }
    virtual void stepChanged(const FleetPrinter& /*printer*/) { }
    // Every 10 % of the printer's data.
    virtual void progress(const FleetPrinter& /*printer*/) { }
    virtual void finished(const FleetPrinter& /*printer*/) { }
    // Something went wrong beside the printers (the history could not be written).
    virtual void warning(const std::string& /*text*/) { }
};

struct FleetSummary
{
    int found = 0;
    int selected = 0;
    int verified = 0;
    int failed = 0; // selected and ended otherwise
    int skipped = 0; // not selected
    bool cancelled = false;
    // The first history write that failed; from then on no printer was
    // started (the ones sending went on to their end). Empty when none did.
    std::string historyError;
    std::chrono::milliseconds elapsed { 0 };
    bool allVerified() const { return verified == selected && !cancelled && historyError.empty(); }
};

class FleetRun
{
public:
    // Everything is borrowed. `history` may be null (a dry run records
    // nothing). `cancel` ends the run: no printer starts, a transfer stops at
    // its next safe point, a restart is no longer followed.
    // Every printer is sent `copy`, whose check has passed.
    FleetRun(const AppContext& context, const FirmwarePackage& package, const PackageCopy& copy,
             std::string packageId, const FleetOptions& options, History* history, FleetEvents& events,
             const CancelFlag& cancel);

    // The version the update must leave.
    const std::string& expectedVersion() const { return m_expected; }

    // Finds or takes the printers, reads each once and decides its verdict;
    // one printer answering over both families is one entry.
    std::vector<FleetPrinter> survey();
    // Updates the selected printers and follows them; fills their outcomes.
    // Each printer's first record is written before its turn starts; once a
    // history write fails no printer starts its turn (it ends interrupted),
    // a transfer under way goes on to its end and restarting printers are
    // still followed; the summary carries the failure.
    FleetSummary run(std::vector<FleetPrinter>& printers);
    // The summary of printers as they stand (a dry run's, too).
    static FleetSummary summarize(const std::vector<FleetPrinter>& printers);

private:
    struct Scheduler;
    void decide(FleetPrinter& printer, const ConfigSource& config) const;

    const AppContext& m_context;
    const FirmwarePackage& m_package;
    const PackageCopy& m_copy;
    std::string m_packageId;
    const FleetOptions& m_options;
    History* m_history;
    FleetEvents& m_events;
    const CancelFlag& m_cancel;
    std::string m_expected;
};

} // namespace fleet
