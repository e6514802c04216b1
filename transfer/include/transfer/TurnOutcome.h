// How one printer's turn ended. Callers decide on the value; the words are
// only for people (the outcome's debug line, the fleet's detail), so they can
// be reworded without changing what any caller does.
#pragma once

#include <QString>
#include <array>
#include <string_view>

enum class TurnOutcome {
    Updated, // the whole package went out and no download error was seen
    Failed, // the package went out, but not all of it was taken
    Cancelled,
    Abandoned, // a write the printer did not take; the next printer's turn follows
    StatusNotRead, // readiness: the printer's status could not be read
    NotReady, // readiness: its state does not allow an update
    PortBusy, // readiness: another program holds the printer's port
    ChannelNotOpened,
    NoConnection, // the connection for a file could not be made
    NoMcuVariant, // no MCU file can be chosen: the printer has no variant code
    FileNotRead, // a file of the package could not be read
    DownloadError, // the printer reported a download error (stays last: the table's check counts to it)
};

struct TurnOutcomeWords
{
    TurnOutcome outcome;
    std::string_view words;
};

// Indexed by the value.
inline constexpr std::array<TurnOutcomeWords, 12> kTurnOutcomeWords { {
    { TurnOutcome::Updated, "updated" },
    { TurnOutcome::Failed, "failed" },
    { TurnOutcome::Cancelled, "cancelled" },
    { TurnOutcome::Abandoned, "abandoned" },
    { TurnOutcome::StatusNotRead, "status not read" },
    { TurnOutcome::NotReady, "not ready" },
    { TurnOutcome::PortBusy, "port busy" },
    { TurnOutcome::ChannelNotOpened, "channel not opened" },
    { TurnOutcome::NoConnection, "no connection" },
    { TurnOutcome::NoMcuVariant, "no variant code for the MCU file" },
    { TurnOutcome::FileNotRead, "file not read" },
    { TurnOutcome::DownloadError, "download error" },
} };

// The end of a turn as its caller sees it.
struct TurnReport
{
    TurnOutcome outcome = TurnOutcome::Failed;
    // The download error's name (for DownloadError), which the words end with.
    QString downloadError;
    // False when the turn ends a run of turns (the printer was refused or
    // reported a download error, or the run was cancelled).
    bool nextPrinter = true;

    // What the outcome line says ("updated", "download error 016-502", ...).
    QString words() const;
};
