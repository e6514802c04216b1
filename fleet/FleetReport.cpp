/*
 * Turns the events of a fleet run into text on a FILE, either tables and status lines for a person
 * or one JSON object per line for a program. Callers pick one with terminalReport() or
 * jsonReport() and use it through FleetReport. The terminal report passes printer texts through
 * shown() and can keep a block of running printers at the bottom of the screen, which has to be
 * cleared and redrawn around other output. Neither report takes a lock, so calls must not overlap.
 */
#include "fleet/FleetReport.h"

#include "fleet/JsonText.h"

#include <algorithm>
#include <map>
#include <platform/DisplayText.h>

namespace fleet {

namespace {

// Every text of a line may hold what a printer or the history said: shown as
// data, never as terminal control.
std::string shown(const std::string& text)
{
    return platform::displayText(text);
}

std::string orDash(const std::string& text)
{
    return text.empty() ? std::string("-") : shown(text);
}

// Joins the raw addresses, as in "with A, B"; plan() passes the whole note through shown().
std::string sharedNote(const FleetPrinter& p)
{
    std::string note = "shares its physical address " + p.physicalAddress + " with ";
    for (std::size_t i = 0; i < p.sharesPhysicalAddressWith.size(); ++i)
        note += (i ? ", " : "") + p.sharesPhysicalAddressWith[i];
    return note;
}

// With m_live, running printers form a block of lines redrawn in place; without it, no escape
// sequence is sent and lines are only appended. A permanent line goes between clearBlock() and
// drawBlock(), or the next erase would take it away with the block.
class TerminalReport : public FleetReport
{
public:
    TerminalReport(std::FILE* out, bool live)
        : m_out(out)
        , m_live(live)
    {
    }

    void plan(const std::vector<FleetPrinter>& printers) override
    {
        std::fprintf(m_out, "%-40s %-20s %-12s %-14s %-10s %s\n", "ADDRESS", "NAME", "FIRMWARE", "STATUS",
                     "READINESS", "VERDICT");
        for (const FleetPrinter& p : printers) {
            std::string verdict(verdictText(p.verdict));
            if (!p.detail.empty())
                verdict += " (" + shown(p.detail) + ")";
            if (!p.sharesPhysicalAddressWith.empty())
                verdict += "; " + shown(sharedNote(p));
            std::fprintf(m_out, "%-40s %-20s %-12s %-14s %-10s %s\n", shown(p.address).c_str(),
                         orDash(p.name).c_str(), orDash(p.firmware).c_str(), orDash(p.statusWord).c_str(),
                         std::string(readinessText(p.readiness)).c_str(), verdict.c_str());
        }
        std::fflush(m_out);
    }

    void stepChanged(const FleetPrinter& p) override { show(p); }
    void progress(const FleetPrinter& p) override { show(p); }

    void finished(const FleetPrinter& p) override
    {
        // Dropped first, so drawBlock() no longer lists this printer and only the permanent line
        // below remains.
        m_active.erase(p.address);
        clearBlock();
        std::fprintf(m_out, "%-40s %s%s%s\n", shown(p.address).c_str(),
                     std::string(outcomeText(p.outcome)).c_str(), p.detail.empty() ? "" : ": ",
                     shown(p.detail).c_str());
        drawBlock();
    }

    void warning(const std::string& text) override
    {
        clearBlock();
        std::fprintf(m_out, "prnfleet: %s\n", shown(text).c_str());
        drawBlock();
    }

    void summary(const std::vector<FleetPrinter>& printers, const FleetSummary& s, const std::string&,
                 const std::string& expected) override
    {
        clearBlock();
        std::fprintf(m_out, "\n%-40s %-20s %-12s %-12s %-22s %s\n", "ADDRESS", "NAME", "BEFORE", "AFTER",
                     "OUTCOME", "DETAIL");
        for (const FleetPrinter& p : printers) {
            // A printer that was not selected was never worked on, so its verdict stands in for
            // the outcome, as in "skipped-at-version".
            const std::string outcome = p.selected() ? std::string(outcomeText(p.outcome))
                                                     : "skipped-" + std::string(verdictText(p.verdict));
            std::fprintf(m_out, "%-40s %-20s %-12s %-12s %-22s %s\n", shown(p.address).c_str(),
                         orDash(p.name).c_str(), orDash(p.firmware).c_str(), orDash(p.versionAfter).c_str(),
                         outcome.c_str(), shown(p.detail).c_str());
        }
        // The count before "not" is selected minus verified, so it takes in printers without a
        // final outcome, which s.failed leaves out: 5 selected and 3 verified give 2. Elapsed
        // milliseconds are shown as seconds, 12345 as 12.3.
        std::fprintf(m_out, "%d found, %d selected, %d verified at %s, %d not, %d skipped%s (%.1f s)\n",
                     s.found, s.selected, s.verified, orDash(expected).c_str(), s.selected - s.verified,
                     s.skipped, s.cancelled ? ", cancelled" : "",
                     static_cast<double>(s.elapsed.count()) / 1000.0);
        std::fflush(m_out);
    }

private:
    void show(const FleetPrinter& p)
    {
        char buffer[128];
        std::snprintf(buffer, sizeof buffer, "%-40s %-11s", shown(p.address).c_str(),
                      std::string(stepText(p.step)).c_str());
        std::string text = buffer;
        if (p.step == Step::Sending) {
            std::snprintf(buffer, sizeof buffer, " %3d %%", p.percent);
            text += buffer;
        }
        if (!m_live) {
            // One line per step, none per percent, so a log stays short.
            if (m_last[p.address] != p.step) {
                m_last[p.address] = p.step;
                std::fprintf(m_out, "%s\n", text.c_str());
                std::fflush(m_out);
            }
            return;
        }
        clearBlock();
        m_active[p.address] = text;
        drawBlock();
    }
    // Moves the cursor up over the lines last drawn and erases from there to the end of the
    // screen: after 3 lines, ESC[3A then ESC[J. Nothing is sent for 0, which terminals take as 1
    // and would wipe the permanent line above.
    void clearBlock()
    {
        if (m_live && m_drawn > 0)
            std::fprintf(m_out, "\x1b[%dA\x1b[J", m_drawn);
        m_drawn = 0;
    }
    // Prints the block in the map's address order, so lines keep their order between redraws.
    // m_drawn must match what was printed, for the next clearBlock(). The flush stands outside the
    // test because finished() and warning() rely on it in both modes.
    void drawBlock()
    {
        if (m_live) {
            for (const auto& [address, text] : m_active)
                std::fprintf(m_out, "%s\n", text.c_str());
            m_drawn = static_cast<int>(m_active.size());
        }
        std::fflush(m_out);
    }

    std::FILE* m_out;
    bool m_live;
    // Text of each running printer's line, by address; filled only when live.
    std::map<std::string, std::string> m_active;
    std::map<std::string, Step> m_last;
    int m_drawn = 0;
};

std::string jsonList(const std::vector<std::string>& texts)
{
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i)
        out += (i ? "," : "") + jsonQuote(texts[i]);
    return out + "]";
}

// Keeps no state between events and gives texts to jsonQuote() as they came, without the display
// step of shown().
class JsonReport : public FleetReport
{
public:
    explicit JsonReport(std::FILE* out)
        : m_out(out)
    {
    }

    void plan(const std::vector<FleetPrinter>& printers) override
    {
        for (const FleetPrinter& p : printers)
            put(R"({"event":"printer","address":)" + jsonQuote(p.address) + R"(,"other_address":)"
                + jsonQuote(p.otherAddress) + R"(,"name":)" + jsonQuote(p.name) + R"(,"model":)"
                + jsonQuote(p.model) + R"(,"firmware":)" + jsonQuote(p.firmware) + R"(,"variant":)"
                + jsonQuote(p.variant) + R"(,"physical_address":)" + jsonQuote(p.physicalAddress)
                + R"(,"shares_physical_address_with":)" + jsonList(p.sharesPhysicalAddressWith)
                + R"(,"status":)" + jsonQuote(p.statusWord) + R"(,"readiness":)"
                + jsonQuote(readinessText(p.readiness)) + R"(,"verdict":)" + jsonQuote(verdictText(p.verdict))
                + R"(,"why":)" + jsonQuote(p.detail) + "}");
    }
    void stepChanged(const FleetPrinter& p) override
    {
        put(R"({"event":"step","address":)" + jsonQuote(p.address) + R"(,"step":)"
            + jsonQuote(stepText(p.step)) + "}");
    }
    void progress(const FleetPrinter& p) override
    {
        put(R"({"event":"progress","address":)" + jsonQuote(p.address) + R"(,"percent":)"
            + std::to_string(p.percent) + "}");
    }
    // The step is the last one reached: FleetRun sets Done only for a verified printer, so a
    // failed one tells how far it got.
    void finished(const FleetPrinter& p) override
    {
        put(R"({"event":"finished","address":)" + jsonQuote(p.address) + R"(,"outcome":)"
            + jsonQuote(outcomeText(p.outcome)) + R"(,"step":)" + jsonQuote(stepText(p.step))
            + R"(,"version_before":)" + jsonQuote(p.firmware) + R"(,"version_after":)"
            + jsonQuote(p.versionAfter) + R"(,"detail":)" + jsonQuote(p.detail) + "}");
    }
    void warning(const std::string& text) override
    {
        put(R"({"event":"warning","text":)" + jsonQuote(text) + "}");
    }
    void uncheckedFile(const std::string& file, const std::string& text) override
    {
        put(R"({"event":"unchecked_file","file":)" + jsonQuote(file) + R"(,"text":)" + jsonQuote(text) + "}");
    }
    void summary(const std::vector<FleetPrinter>&, const FleetSummary& s, const std::string& packageId,
                 const std::string& expected) override
    {
        // "failed" can be less than selected minus verified, as FleetRun::summarize counts a
        // printer still in progress in neither.
        put(R"({"event":"summary","found":)" + std::to_string(s.found) + R"(,"selected":)"
            + std::to_string(s.selected) + R"(,"verified":)" + std::to_string(s.verified) + R"(,"failed":)"
            + std::to_string(s.failed) + R"(,"skipped":)" + std::to_string(s.skipped) + R"(,"cancelled":)"
            + (s.cancelled ? "true" : "false") + R"(,"all_verified":)" + (s.allVerified() ? "true" : "false")
            + R"(,"elapsed_ms":)" + std::to_string(s.elapsed.count()) + R"(,"package":)"
            + jsonQuote(packageId) + R"(,"expected_version":)" + jsonQuote(expected) + "}");
    }

private:
    // Flushes after each line, so a program reading a pipe gets an event when it happens and not
    // when the buffer fills.
    void put(const std::string& text)
    {
        std::fputs(text.c_str(), m_out);
        std::fputc('\n', m_out);
        std::fflush(m_out);
    }
    std::FILE* m_out;
};

} // namespace

// Pass live only for an output that obeys cursor escape sequences; in a log file they would stay
// as stray characters.
std::unique_ptr<FleetReport> terminalReport(std::FILE* out, bool live)
{
    return std::make_unique<TerminalReport>(out, live);
}

std::unique_ptr<FleetReport> jsonReport(std::FILE* out)
{
    return std::make_unique<JsonReport>(out);
}

} // namespace fleet
