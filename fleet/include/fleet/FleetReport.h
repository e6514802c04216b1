// How a fleet run tells what happens: for a person on a terminal (a line per
// printer in progress, updated in place, and a final table) or as JSON lines
// for a program (an event per step and per 10 % of a printer's data, and a
// summary).
#pragma once

#include "fleet/FleetRun.h"

#include <cstdio>
#include <memory>
#include <string>

namespace fleet {

class FleetReport : public FleetEvents
{
public:
    // The survey's verdicts (a dry run's whole output, before a run's table).
    virtual void plan(const std::vector<FleetPrinter>& printers) = 0;
    // A package file no digest covers (`file` as prnflash.cfg names it),
    // before the plan; `text` says so in words. For a person, a warning line.
    virtual void uncheckedFile(const std::string& /*file*/, const std::string& text) { warning(text); }
    virtual void summary(const std::vector<FleetPrinter>& printers, const FleetSummary& summary,
                         const std::string& packageId, const std::string& expectedVersion)
        = 0;
};

// For a person. `live`: the output is a terminal, so lines of printers in
// progress are redrawn in place; otherwise each step is a line of its own.
std::unique_ptr<FleetReport> terminalReport(std::FILE* out, bool live);
// JSON lines, one object per event.
std::unique_ptr<FleetReport> jsonReport(std::FILE* out);

} // namespace fleet
