/*
 * Gives a turn's outcome its words from a constant table indexed by the enum value; a compile-time
 * check keeps table and enum in step.
 */
#include "transfer/TurnOutcome.h"

#include <cstddef>

namespace {

constexpr bool tableInOrder()
{
    for (std::size_t i = 0; i < kTurnOutcomeWords.size(); ++i) {
        if (static_cast<std::size_t>(kTurnOutcomeWords[i].outcome) != i || kTurnOutcomeWords[i].words.empty())
            return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (kTurnOutcomeWords[i].words == kTurnOutcomeWords[j].words)
                return false;
        }
    }
    // Relies on DownloadError being the last enumerator: were its value 9, the table would need 10
    // rows.
    return static_cast<std::size_t>(TurnOutcome::DownloadError) + 1 == kTurnOutcomeWords.size();
}
static_assert(tableInOrder(), "every outcome has words of its own, at its index, and none is left out");

} // namespace

QString TurnReport::words() const
{
    const std::string_view w = kTurnOutcomeWords[static_cast<std::size_t>(outcome)].words;
    QString text = QString::fromLatin1(w.data(), static_cast<qsizetype>(w.size()));
    // This outcome alone carries further detail after its fixed words.
    if (outcome == TurnOutcome::DownloadError)
        text += QLatin1Char(' ') + downloadError;
    return text;
}
