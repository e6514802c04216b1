// prnfind: lists the printers of the family that answer discovery on the
// local networks, as prnflash's network list would show them: address, name,
// firmware version, variant code and status word. It sends broadcasts and
// multicasts: run it only on a network where that is wanted.
#include "config/AppSettings.h"
#include "platform/CommandLine.h"
#include "platform/DisplayText.h"
#include "prnnet/Discover.h"
#include "transfer/Readiness.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char* kUsage
    = "usage: prnfind [--json] [--package DIR | --config FILE] [--community TEXT] [--sysoid OID]...\n"
      "               [--count N] [--interval MS] [--wait MS] [--passes N]\n"
      "       prnfind --help | --version\n";

constexpr const char* kHelp
    = "Lists the printers that answer discovery on the local IPv4 and IPv6 networks,\n"
      "with address, name, firmware version, variant code and status word.\n"
      "\n"
      "  --json            one JSON object per line instead of a table\n"
      "  --package DIR     settings file DIR/prnflash.cfg (a firmware package folder)\n"
      "  --config FILE     settings file (default: prnflash.cfg beside prnfind)\n"
      "  --community TEXT  SNMP community (default: the library's default community)\n"
      "  --sysoid OID      accepted sysObjectID; repeatable; replaces the SysOID list\n"
      "  --count N         requests per local address and pass (default: PktCount)\n"
      "  --interval MS     pause after each request (default: PktInterval)\n"
      "  --wait MS         listening time of a pass (default: WaitingTime)\n"
      "  --passes N        number of passes (default: RepeatCnt + 1)\n"
      "\n"
      "Exit status: 0 when the search ran, 1 for bad usage.\n";

// An empty string, list or optional means that the option was not given, and main falls back to
// the settings. The numbers are optionals because 0 is a real choice for --interval and --wait.
struct Options
{
    bool json = false;
    std::string config;
    std::string package;
    std::string community;
    std::vector<std::string> sysOids;
    std::optional<int> count, interval, wait, passes;
};

// The whole text must be a number: "10x" leaves `end` at 'x' and "" leaves it at the start, and
// both are refused. errno is cleared first because strtol sets it on overflow but does not reset
// it. The range is checked while the value is still a long, before it is narrowed to int.
std::optional<int> number(const std::string& text, int min, int max)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max)
        return std::nullopt;
    return static_cast<int>(v);
}

// The command line read into `o`: nullopt to go on, else the exit code.
std::optional<int> parse(int argc, char** argv, Options& o)
{
    const platform::ToolText tool { "prnfind", PRNFLASH_VERSION, std::string(kHelp) + kUsage, kUsage, 1 };
    // Makes the rule for one numeric option. The rule stores the number and returns an empty text
    // when it is accepted, else the message. It holds a reference to the field in Options, which
    // belongs to main and outlives the parsing.
    const auto numberIn = [](std::optional<int>& target, const char* name, int min, int max) {
        return [&target, name, min, max](const std::string& value) {
            target = number(value, min, max);
            return target ? std::string()
                          : std::string(name) + " takes a number from " + std::to_string(min) + " to "
                    + std::to_string(max);
        };
    };
    // An empty path or OID is refused here, since main could not tell an empty path from an option
    // that was not given. --community goes without this rule, so an empty community means the
    // default one.
    const platform::CommandLine::ValueRule path { .needs = "a value", .nonEmpty = true };
    platform::CommandLine line;
    line.flag("--json", o.json)
        .value("--config", o.config, path)
        .value("--package", o.package, path)
        .value("--community", o.community)
        .repeatable("--sysoid", o.sysOids, path)
        .value("--count", numberIn(o.count, "--count", 1, 100))
        .value("--interval", numberIn(o.interval, "--interval", 0, 10000))
        .value("--wait", numberIn(o.wait, "--wait", 0, 60000))
        .value("--passes", numberIn(o.passes, "--passes", 1, 20));
    if (const auto done = line.run(argc, argv, tool))
        return done;
    // Possible only after line.run() has filled both fields.
    if (!o.config.empty() && !o.package.empty())
        return platform::usageError(tool, "--package and --config both name the settings file; give one");
    return std::nullopt;
}

// Takes the path from the /proc link of the running process, so it does not depend on the working
// directory. readlink adds no closing zero, hence the length n. "/opt/x/prnfind" gives "/opt/x",
// "/prnfind" gives "" (to which main adds "/prnflash.cfg"), and a failed call gives ".".
std::string folderOfProgram()
{
    char path[4096] {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (const auto done = parse(argc, argv, o))
        return *done;

    AppSettings settings;
    // Both paths are set before the Read calls, which take no path as argument. With --config the
    // module folder is still that of the program; with --package it is the package folder.
    settings.m_szModuleDir = QString::fromStdString(o.package.empty() ? folderOfProgram() : o.package);
    settings.m_szConfigPath = o.config.empty() ? settings.m_szModuleDir + QStringLiteral("/prnflash.cfg")
                                               : QString::fromStdString(o.config);
    settings.ReadGeneralSettings();
    settings.ReadOptionalSettings();

    // Used twice: for the discovery and for the status query to each printer found.
    const QByteArray community
        = o.community.empty() ? DefaultCommunity() : QByteArray::fromStdString(o.community);
    prnnet::DiscoverOptions search;
    search.community = community.toStdString();
    search.sysOids = o.sysOids.empty() ? settings.sysOidTexts() : o.sysOids;
    search.sendCount = o.count.value_or(settings.m_iPktCount);
    search.sendPauseMs = o.interval.value_or(settings.m_iPktInterval);
    search.waitMs = o.wait.value_or(settings.m_iWaitingTime);
    search.passes = o.passes.value_or(settings.m_iRepeatCount);

    // nullopt means there was no sysObjectID to search for; an empty list means that a search
    // found nothing.
    std::optional<std::vector<prnnet::FoundAgent>> result = prnnet::discoverAgents(search);
    if (!result)
        std::fputs("prnfind: no sysObjectID to look for (SysOID settings or --sysoid)\n", stderr);
    const std::vector<prnnet::FoundAgent> found
        = result ? std::move(*result) : std::vector<prnnet::FoundAgent>();

    // With no printer found the table has no heading either, and in JSON mode a heading would
    // break the rule of one object per line.
    if (!o.json && !found.empty())
        std::printf("%-40s %-24s %-12s %-8s %s\n", "ADDRESS", "NAME", "FIRMWARE", "VARIANT", "STATUS");
    for (const prnnet::FoundAgent& f : found) {
        const std::string address = f.host();
        PRINTER_STATUS status {};
        QString word;
        // `status` is used just when the query succeeds. A printer that answered discovery but not
        // this query is still listed, with a fixed text from LoadText as its status.
        if (NetworkReadStatusV3(address.c_str(), community.constData(), 3, &status))
            GetPrinterStatusText(settings, status, false, word, 64);
        else
            word = LoadText(settings, 122);
        const std::string statusWord = word.toStdString();
        const std::string name = f.nameCut ? platform::markCut(f.name) : f.name;
        // What printers say is data: quoted for JSON, made visible for a terminal.
        if (o.json) {
            using platform::jsonQuote;
            // The format has no quotes around the text fields because jsonQuote supplies them;
            // family is a plain number.
            std::printf(
                "{\"address\":%s,\"family\":%d,\"name\":%s,\"firmware\":%s,\"variant\":%s,\"status\":%s}\n",
                jsonQuote(address).c_str(), f.family, jsonQuote(name).c_str(), jsonQuote(f.firmware).c_str(),
                jsonQuote(f.variant).c_str(), jsonQuote(statusWord).c_str());
        } else {
            using platform::displayText;
            // The widths are minimums counted in bytes: a longer text is not cut but pushes the
            // columns after it to the right.
            std::printf("%-40s %-24s %-12s %-8s %s\n", displayText(address).c_str(),
                        displayText(name).c_str(), displayText(f.firmware).c_str(),
                        displayText(f.variant).c_str(), displayText(statusWord).c_str());
        }
    }
    // Finding no printer is not an error, so the status is 0 then as well.
    return 0;
}
