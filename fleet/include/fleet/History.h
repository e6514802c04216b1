// The fleet's update history: one record per attempt to update one printer,
// kept in an SQLite database that a run killed at any moment leaves readable.
// A rerun asks it which printers are already verified at a package and which
// were left restarting, so it neither sends twice nor loses a printer.
#pragma once

#include "fleet/Result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fleet {

// How an attempt ended. The texts are what the database and the listings hold.
enum class Outcome {
    InProgress,
    Verified, // sent, came back after its restart, and reports the expected version
    FailedNotGranted, // readiness refused the update
    FailedConnect, // the printer did not answer or refused the connection
    FailedWrite, // the stream broke off or stalled
    FailedDownloadError, // the printer reported a download error
    FailedOldVersion, // came back with another version than expected
    FailedNoReturn, // did not come back from its restart in time
    SkippedAlreadyVerified, // the history holds a verified attempt at this package
    SkippedAtVersion, // already runs the package's version
    SkippedNotAnswering,
    SkippedFiltered,
    Interrupted, // the run ended while the attempt was open
};

// The last step an attempt reached, in the order a printer's turn goes.
enum class Step {
    Selected,
    Readiness,
    Sending,
    Restarting,
    Verifying,
    Done,
};

std::string_view outcomeText(Outcome outcome);
std::optional<Outcome> outcomeFromText(std::string_view text);
std::string_view stepText(Step step);
std::optional<Step> stepFromText(std::string_view text);

struct PrinterIdentity
{
    std::string address;
    std::string name;
    std::string physicalAddress; // MAC text; empty when the printer did not tell
    // Other printers report the same physical address, so it tells them apart
    // from nothing: the printer is known by its address.
    bool physicalAddressShared = false;
};

// What matches a printer across runs: its physical address when known (and
// its own), else its address, so a printer answering over IPv4 and IPv6 is
// one printer.
std::string printerKey(const PrinterIdentity& printer);

struct Attempt
{
    std::int64_t id = 0;
    PrinterIdentity printer;
    std::string printerKey;
    std::string packageId;
    std::string versionBefore;
    std::string versionAfter;
    std::string startedAt; // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    std::string endedAt; // same form; empty while open and for an interrupted attempt
    Outcome outcome = Outcome::InProgress;
    Step step = Step::Selected;
};

// One attempt as one line of JSON (no line end), for `prnfleet history --json`.
std::string attemptJson(const Attempt& attempt);

// $XDG_STATE_HOME/prnflash/history.sqlite, else ~/.local/state/prnflash/history.sqlite.
// A relative or empty value counts as unset, as the XDG rules say; nullopt when
// neither gives an absolute folder.
std::optional<std::filesystem::path> defaultHistoryPath(std::string_view xdgStateHome, std::string_view home);
// The same from this process's environment.
std::optional<std::filesystem::path> defaultHistoryPath();

// The store. Every change is one transaction in write-ahead-log mode; a
// reader in another process may list it meanwhile, waiting a bounded time for
// a lock. One writer at a time: a store opened for writing holds a lock of its
// own beside the file (PATH.lock) for as long as it lives. Safe to use from
// several threads. A moved-from History must not be used.
class History
{
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Opens or creates the database for one run's writing, creating missing
    // folders (0700), and brings its schema up to date. The lock beside the
    // file is taken first, without waiting: while another store holds it this
    // fails (a text naming the database and saying it is in use) and the
    // database is not touched. Also fails with a text naming the path when the
    // file is not a database, comes from a newer program, or cannot be
    // written. `clock` gives the attempts' times; empty means the system clock.
    static Result<History> open(const std::filesystem::path& path, Clock clock = {});

    // Opens an existing database for reading only: creates no folder and no
    // file, takes no lock, changes nothing, and works on a read-only mount.
    // nullopt inside when there is no history yet (no file at `path`, or an
    // empty one). Fails with a text naming the path when the file is not a
    // database or comes from a newer program. Every change on it fails.
    static Result<std::optional<History>> openReadOnly(const std::filesystem::path& path);

    // Something the reader of a read-only store should know (its newest
    // records may be missing); empty when there is nothing to say.
    const std::string& notice() const;

    ~History();
    History(History&&) noexcept;
    History& operator=(History&&) noexcept;
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    const std::filesystem::path& path() const;

    // A new attempt, in progress at step "selected", started now; its id.
    Result<std::int64_t> beginAttempt(const PrinterIdentity& printer, std::string_view packageId,
                                      std::string_view versionBefore);
    // Fails when the attempt does not exist or is no longer in progress.
    Status updateStep(std::int64_t id, Step step);
    // Ends an attempt in progress now. A verified attempt reached step "done";
    // any other keeps the step it reached. Fails for Outcome::InProgress, and
    // when the attempt does not exist or is no longer in progress.
    Status finishAttempt(std::int64_t id, Outcome outcome, std::string_view versionAfter);

    // Every attempt still in progress becomes interrupted, keeping its step;
    // how many did. Only a store opened for writing can (it holds the
    // database's lock, so no run is going on): call it at a run's start.
    Result<int> markInterrupted();

    // One attempt; nullopt inside when there is none with that id.
    Result<std::optional<Attempt>> attempt(std::int64_t id);

    // Whether the printer is verified at this package: its newest attempt that
    // got as far as sending (the last one that may have changed its firmware)
    // is verified and at this package. That attempt, or nullopt inside.
    Result<std::optional<Attempt>> lastVerified(std::string_view printerKey, std::string_view packageId);
    // Whether the printer was left in its restart by this package: its newest
    // attempt that got as far as sending is interrupted at this package at step
    // "restarting" or "verifying", so a rerun follows it instead of sending
    // again. That attempt, or nullopt inside.
    Result<std::optional<Attempt>> interruptedWhileRestarting(std::string_view printerKey,
                                                              std::string_view packageId);

    // All attempts, newest first.
    Result<std::vector<Attempt>> list();

private:
    struct Impl;
    explicit History(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace fleet
