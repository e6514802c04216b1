// prnfleet: the printers of a site updated in one run. It finds them (or takes
// the ones named), reads each once, updates at most N at once with the same
// printer turn as the wizard, follows each through its restart, verifies its
// firmware version and records every attempt in the history database.
#include <QString>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fleet/FleetReport.h>
#include <fleet/FleetRun.h>
#include <fleet/History.h>
#include <fleet/PackageIdentity.h>
#include <fleet/Targets.h>
#include <optional>
#include <platform/CommandLine.h>
#include <platform/DisplayText.h>
#include <platform/LostOutput.h>
#include <platform/NamedLock.h>
#include <start/ProgramStart.h>
#include <string>
#include <thread>
#include <transfer/FirmwarePackage.h>
#include <transfer/PackageCheck.h>
#include <transfer/PackageCopy.h>
#include <unistd.h>
#include <vector>

namespace {

// Exit codes.
constexpr int kExitVerified = 0; // every selected printer verified (also: none to update)
constexpr int kExitNotAll = 1; // some selected printer not verified
constexpr int kExitUsage = 2;
constexpr int kExitPackage = 3; // no package, or a file that fails its check: nothing sent
constexpr int kExitLocked = 4; // another update of this printer family is running
constexpr int kExitHistory
    = 5; // the history database cannot be opened, read or written, or another run has it
constexpr int kExitCancelled = 6; // interrupted (SIGINT, SIGTERM); a rerun goes on from there

constexpr const char* kUsage = "usage: prnfleet [options] [ADDRESS[/COMMUNITY]...]\n"
                               "       prnfleet history [--history PATH] [--json]\n"
                               "       prnfleet --help | --version\n";

constexpr const char* kHelp
    = "Updates the printers of the family on this site in one run: finds them by\n"
      "discovery (or takes the ones named), updates at most N at once, follows each\n"
      "through its restart, checks its firmware version and records every attempt.\n"
      "\n"
      "  --package DIR            the firmware package (default: the program's folder)\n"
      "  --targets FILE           printers to update, one ADDRESS[/COMMUNITY] per line\n"
      "  --community TEXT         SNMP community (default: the library's default)\n"
      "  --model TEXT             only printers whose model holds TEXT (repeatable)\n"
      "  --range RANGE            only printers in A.B.C.D/N or FIRST-LAST (repeatable)\n"
      "  --expect-version TEXT    the version after the update (default: the package's)\n"
      "  --force                  also printers at that version, and ones already verified\n"
      "  --dry-run                list each printer and what would happen; send nothing\n"
      "  --parallel N             transfers at once, 1 to 64 (default 4)\n"
      "  --restart-timeout S      seconds a printer may take to come back (default 600)\n"
      "  --poll-interval MS       between looks at a restarting printer (default 3000)\n"
      "  --history PATH           the history database\n"
      "                           (default $XDG_STATE_HOME/prnflash/history.sqlite)\n"
      "  --json                   JSON lines instead of a table\n"
      "\n"
      "Exit status: 0 every selected printer verified (or none needed it), 1 not all\n"
      "verified, 2 bad usage, 3 no package or a file that fails its check (nothing\n"
      "sent), 4 another update of this printer family is running, 5 history database\n"
      "not usable or in use by another run (no printer is started after a failed\n"
      "write), 6 interrupted by SIGINT or SIGTERM (run it again: verified printers\n"
      "are skipped and restarting ones followed).\n";

struct Options
{
    bool history = false; // the history subcommand
    bool json = false;
    bool dryRun = false;
    std::string package;
    std::string historyPath;
    std::vector<std::string> targetFiles;
    std::vector<std::string> targets;
    fleet::FleetOptions run;
};

std::optional<long> number(const std::string& text, long min, long max)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max)
        return std::nullopt;
    return v;
}

// The command line read into `o`: nullopt to go on, else the exit code.
std::optional<int> parse(int argc, char** argv, Options& o)
{
    const platform::ToolText tool { "prnfleet", PRNFLASH_VERSION, std::string(kUsage) + kHelp, kUsage,
                                    kExitUsage };
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == "history") {
        o.history = true;
        args.erase(args.begin());
    }
    const platform::CommandLine::ValueRule given { .needs = "a value", .nonEmpty = true };
    platform::CommandLine line;
    line.flag("--json", o.json).value("--history", o.historyPath, given);
    if (o.history) {
        // A listing is of every run: what selects or runs printers has no place in it.
        for (const char* name :
             { "--package", "--targets", "--community", "--model", "--range", "--expect-version",
               "--parallel", "--restart-timeout", "--poll-interval", "--force", "--dry-run" })
            line.flag(name,
                      [name] { return "history takes --history and --json only: " + std::string(name); });
        line.positionals([](const std::string& a) { return "history takes no printer: " + a; });
        return line.run(args, tool);
    }
    // A number in a range, kept in `unit`s.
    const auto duration
        = [](std::chrono::milliseconds& target, auto unit, long min, long max, std::string problem) {
              return [&target, unit, min, max, problem](const std::string& value) {
                  const auto n = number(value, min, max);
                  if (!n)
                      return problem;
                  target = *n * unit;
                  return std::string();
              };
          };
    line.flag("--dry-run", o.dryRun)
        .flag("--force", o.run.force)
        .value("--package", o.package, given)
        .repeatable("--targets", o.targetFiles, given)
        .value("--community", o.run.community, given)
        .repeatable("--model", o.run.models, given)
        .value(
            "--range",
            [&o](const std::string& value) {
                auto range = fleet::AddressRange::parse(value);
                if (!range)
                    return range.error;
                o.run.ranges.push_back(*range);
                return std::string();
            },
            given)
        .value("--expect-version", o.run.expectVersion, given)
        .value(
            "--parallel",
            [&o](const std::string& value) {
                const auto n = number(value, 1, fleet::kMaxParallel);
                if (!n)
                    return "--parallel takes a number from 1 to " + std::to_string(fleet::kMaxParallel);
                o.run.parallel = static_cast<int>(*n);
                return std::string();
            },
            given)
        .value("--restart-timeout",
               duration(o.run.restartTimeout, std::chrono::seconds(1), 1, 86400,
                        "--restart-timeout takes seconds from 1 to 86400"),
               given)
        // Milliseconds between the looks at a restarting printer (3000; tests shorten it).
        .value("--poll-interval",
               duration(o.run.pollInterval, std::chrono::milliseconds(1), 100, 60000,
                        "--poll-interval takes milliseconds from 100 to 60000"),
               given)
        .positionals(o.targets);
    return line.run(args, tool);
}

std::optional<std::filesystem::path> historyPath(const Options& o)
{
    if (!o.historyPath.empty())
        return std::filesystem::path(o.historyPath);
    return fleet::defaultHistoryPath();
}

int listHistory(const Options& o)
{
    const auto path = historyPath(o);
    if (!path) {
        std::fputs("prnfleet: no history database: set XDG_STATE_HOME or HOME, or give --history PATH\n",
                   stderr);
        return kExitHistory;
    }
    // Only read: nothing is created, locked or changed, so a listing works
    // on a read-only mount and beside a run.
    auto history = fleet::History::openReadOnly(*path);
    if (!history) {
        std::fprintf(stderr, "prnfleet: %s\n", history.error.c_str());
        return kExitHistory;
    }
    if (!*history) {
        std::fprintf(o.json ? stderr : stdout, "no history yet (%s)\n", path->c_str());
        return 0;
    }
    if (!(*history)->notice().empty())
        std::fprintf(stderr, "prnfleet: %s\n", (*history)->notice().c_str());
    auto attempts = (*history)->list();
    if (!attempts) {
        std::fprintf(stderr, "prnfleet: %s\n", attempts.error.c_str());
        return kExitHistory;
    }
    if (!o.json)
        std::printf("%-6s %-20s %-32s %-18s %-12s %-12s %-24s %-11s %s\n", "ID", "STARTED", "PRINTER", "NAME",
                    "BEFORE", "AFTER", "OUTCOME", "STEP", "PACKAGE");
    for (const fleet::Attempt& a : *attempts) {
        if (o.json) {
            std::printf("%s\n", fleet::attemptJson(a).c_str());
            continue;
        }
        // The database keeps what printers said; shown, it is data only.
        const auto shown = [](const std::string& text) { return platform::displayText(text); };
        std::printf("%-6lld %-20s %-32s %-18s %-12s %-12s %-24s %-11s %s\n", static_cast<long long>(a.id),
                    shown(a.startedAt).c_str(), shown(a.printer.address).c_str(),
                    shown(a.printer.name).c_str(), shown(a.versionBefore).c_str(),
                    shown(a.versionAfter).c_str(), std::string(fleet::outcomeText(a.outcome)).c_str(),
                    std::string(fleet::stepText(a.step)).c_str(), shown(a.packageId.substr(0, 12)).c_str());
    }
    return 0;
}

// SIGINT and SIGTERM end the run the safe way, heard on a thread of their own
// (blocked everywhere else). A lost terminal (SIGHUP) or pipe does not: the run
// goes on to its end.
class SignalWatch
{
public:
    explicit SignalWatch(fleet::CancelFlag& cancel)
    {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGINT);
        sigaddset(&m_set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &m_set, nullptr);
        m_thread = std::jthread([this, &cancel](const std::stop_token& stop) {
            const timespec slice { 0, 200L * 1000 * 1000 };
            while (!stop.stop_requested()) {
                if (sigtimedwait(&m_set, nullptr, &slice) > 0)
                    cancel.raise();
            }
        });
    }

private:
    sigset_t m_set {};
    std::jthread m_thread;
};

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (const auto done = parse(argc, argv, o))
        return *done;
    platform::surviveLostOutput();
    if (o.history)
        return listHistory(o);

    fleet::CancelFlag cancel;
    const SignalWatch signalWatch(cancel);

    // The printers named: each must be there, so a list that names none, or
    // an address that is none, stops the run rather than becoming discovery
    // of every printer. Names are looked up once, here.
    for (const std::string& file : o.targetFiles) {
        auto list = fleet::readTargetFile(file);
        if (!list) {
            std::fprintf(stderr, "prnfleet: %s\n", list.error.c_str());
            return kExitUsage;
        }
        o.run.targets.insert(o.run.targets.end(), list->begin(), list->end());
    }
    for (std::size_t i = 0; i < o.targets.size(); ++i) {
        auto spec = fleet::parseTarget(o.targets[i]);
        const std::string origin = "target argument " + std::to_string(i + 1);
        if (!spec) {
            std::fprintf(stderr, "prnfleet: %s: %s\n", origin.c_str(), spec.error.c_str());
            return kExitUsage;
        }
        spec->origin = origin;
        o.run.targets.push_back(*spec);
    }
    if (const fleet::Status resolved = fleet::resolveTargets(o.run.targets, std::chrono::seconds(10));
        !resolved) {
        std::fprintf(stderr, "prnfleet: %s\n", resolved.error.c_str());
        return kExitUsage;
    }
    if (o.run.community.empty())
        o.run.community = DefaultCommunity().toStdString();

    // The package: every file checked against its digest before any printer.
    AppSettings settings;
    start::locatePackage(settings, QString::fromStdString(o.package));
    if (const QString missing = start::missingPackage(settings); !missing.isEmpty()) {
        std::fprintf(stderr, "prnfleet: %s\n", missing.toLocal8Bit().constData());
        return kExitPackage;
    }
    settings.ReadOptionalSettings();
    const ConfigSource config = settings.config();
    const QString& dir = settings.m_szModuleDir;
    const FirmwarePackage package = LoadFirmwarePackage(config, dir, settings.m_iFwCount);
    if (!package.packageComplete) {
        std::fprintf(stderr, "prnfleet: the package in %s is incomplete (a file is missing or empty)\n",
                     dir.toLocal8Bit().constData());
        return kExitPackage;
    }
    // Read once into a private copy that every printer of the run is sent, and
    // checked there: a file changed in the folder meanwhile reaches none.
    const PackageCopy copy = PackageCopy::make(config, dir, settings.m_iFwCount);
    if (const PackageFileCheck& check = copy.check(); !check.ok()) {
        std::fprintf(stderr, "prnfleet: %s %s\n", check.path.toLocal8Bit().constData(),
                     DescribePackageFileProblem(check.problem).toLocal8Bit().constData());
        return kExitPackage;
    }
    const auto packageId = fleet::packageIdentity(settings.m_szConfigPath.toStdString(), copy);
    if (!packageId) {
        std::fprintf(stderr, "prnfleet: %s\n", packageId.error.c_str());
        return kExitPackage;
    }

    // One update of a family at a time on the machine, prnflash included,
    // whoever runs it; a dry run updates nothing.
    std::unique_ptr<platform::NamedLock> instance;
    if (!o.dryRun
        && start::takeInstanceLock("prnfleet", settings, instance) != platform::NamedLock::Result::Acquired)
        return kExitLocked;

    const auto path = historyPath(o);
    if (!path) {
        std::fputs("prnfleet: no history database: set XDG_STATE_HOME or HOME, or give --history PATH\n",
                   stderr);
        return kExitHistory;
    }
    // A run holds the database's own lock until it ends, so two runs never
    // mix their records; a dry run only reads it.
    std::optional<fleet::History> history;
    if (o.dryRun) {
        auto opened = fleet::History::openReadOnly(*path);
        if (!opened) {
            std::fprintf(stderr, "prnfleet: %s\n", opened.error.c_str());
            return kExitHistory;
        }
        history = std::move(*opened);
    } else {
        auto opened = fleet::History::open(*path);
        if (!opened) {
            std::fprintf(stderr, "prnfleet: %s\n", opened.error.c_str());
            return kExitHistory;
        }
        history.emplace(std::move(*opened));
    }

    const std::unique_ptr<fleet::FleetReport> report
        = o.json ? fleet::jsonReport(stdout) : fleet::terminalReport(stdout, isatty(STDOUT_FILENO) == 1);
    for (const PackageCopy::File& file : copy.files()) {
        if (!file.digestGiven)
            report->uncheckedFile(file.name.toStdString(), UncheckedFileNote(file.name).toStdString());
    }
    if (!o.dryRun) {
        // Attempts a killed run left open: this run holds the database's lock,
        // so none is live.
        auto marked = history->markInterrupted();
        if (!marked) {
            std::fprintf(stderr, "prnfleet: %s\n", marked.error.c_str());
            return kExitHistory;
        }
        if (*marked > 0)
            report->warning(std::to_string(*marked) + " attempt(s) of an earlier run marked interrupted");
    }

    BoundLibraries libraries;
    libraries.Bind();
    const AppContext context { settings, libraries.functions() };
    // A dry run reads the history to tell what a run would skip, and writes nothing.
    fleet::FleetRun run(context, package, copy, *packageId, o.run, history ? &*history : nullptr, *report,
                        cancel);
    std::vector<fleet::FleetPrinter> printers = run.survey();
    report->plan(printers);
    fleet::FleetSummary summary = fleet::FleetRun::summarize(printers);
    if (!o.dryRun && !cancel.raised())
        summary = run.run(printers);
    summary.cancelled = cancel.raised();
    if (!o.dryRun || o.json)
        report->summary(printers, summary, *packageId, run.expectedVersion());
    if (!summary.historyError.empty()) {
        std::fprintf(stderr, "prnfleet: the history cannot be written, so no printer was started after: %s\n",
                     summary.historyError.c_str());
        return kExitHistory;
    }
    if (summary.cancelled)
        return kExitCancelled;
    if (o.dryRun)
        return kExitVerified;
    return summary.allVerified() ? kExitVerified : kExitNotAll;
}
