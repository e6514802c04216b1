/*
 * Turns the command line and the configuration file into a checked list of printer settings. Both
 * sources pass through applyPrinterOption and its one table, so an option has the same name,
 * limits and messages in either. parseCommandLine collects the options into the defaults, which
 * then become the single printer or the starting point of every section that readConfigFile reads;
 * validatePrinters finally checks the printers against each other. Faults have a table of their
 * own, which parses, describes and documents them. Bad input is reported by throwing ConfigError.
 */
#include "prnsim/Config.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <platform/CommandLine.h>
#include <set>

namespace prnsim {

// The cast matters: tolower is undefined for negative values, which a char above 127 can be.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result points into the caller's text, so it is only valid as long as that text is.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

// Empty parts are dropped rather than reported: "a, ,b" gives a and b, and a value of only commas
// gives an empty list.
std::vector<std::string> splitList(std::string_view value)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= value.size()) {
        const size_t comma = value.find(',', pos);
        const auto part = trim(value.substr(pos, comma == std::string_view::npos ? value.npos : comma - pos));
        if (!part.empty())
            out.emplace_back(part);
        if (comma == std::string_view::npos)
            break;
        pos = comma + 1;
    }
    return out;
}

// Decimal digits only, with no sign and no spaces; leading zeros are accepted. Twenty characters
// are enough for the largest 64-bit number. max must be at least 9, or max - digit below could
// wrap around.
uint64_t parseNumber(std::string_view key, std::string_view value, uint64_t max)
{
    if (value.empty() || value.size() > 20)
        throw ConfigError("bad value for " + std::string(key) + ": \"" + std::string(value) + "\"");
    uint64_t v = 0;
    for (char c : value) {
        if (c < '0' || c > '9')
            throw ConfigError("bad value for " + std::string(key) + ": \"" + std::string(value) + "\"");
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so v can neither pass max nor overflow. With max 255 and v
        // 25, a 5 gives 250 / 10 = 25 and passes, while a 6 gives 249 / 10 = 24 and is refused.
        if (v > (max - digit) / 10)
            throw ConfigError(std::string(key) + " must be at most " + std::to_string(max));
        v = v * 10 + digit;
    }
    return v;
}

namespace {

// Limits the communities in characters and hexadecimal values in decoded bytes.
constexpr size_t kMaxText = 255;
// What a printer tells about itself may be hostile and long.
constexpr size_t kMaxPrinterText = 4096;

// The limit given to parseNumber is what makes the narrowing cast lossless; the same holds for
// parsePort.
uint8_t parseByte(std::string_view key, std::string_view value)
{
    return static_cast<uint8_t>(parseNumber(key, value, 255));
}

uint16_t parsePort(std::string_view key, std::string_view value)
{
    return static_cast<uint16_t>(parseNumber(key, value, 65535));
}

bool parseBool(std::string_view key, std::string_view value)
{
    const std::string v = lower(value);
    if (v == "1" || v == "yes" || v == "true" || v == "on")
        return true;
    if (v == "0" || v == "no" || v == "false" || v == "off")
        return false;
    throw ConfigError("bad value for " + std::string(key) + ": \"" + std::string(value) + "\" (yes or no)");
}

// For texts taken literally, such as the communities: a backslash has no special meaning here,
// unlike in printerText.
std::string text(std::string_view key, std::string_view value)
{
    if (value.size() > kMaxText)
        throw ConfigError(std::string(key) + " is longer than " + std::to_string(kMaxText) + " bytes");
    return std::string(value);
}

// A text the printer sends (name, versions, variant, MFG, MDL): any bytes,
// written \xNN (two hex digits) for a byte and \\ for a backslash; another
// backslash stays as it is.
std::string printerText(std::string_view key, std::string_view value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        // The zero byte stands for both "not a backslash" and "a backslash at the very end";
        // either way the character is copied as it is.
        const char next = value[i] == '\\' && i + 1 < value.size() ? value[i + 1] : '\0';
        if (next == '\\') {
            out += '\\';
            ++i;
            continue;
        }
        if (next != 'x') {
            // Only the backslash is copied when an unknown escape is met; the character after it
            // is taken by the next round, so \n stays two characters.
            out += value[i];
            continue;
        }
        // Gives -1 past the end as well as for a character that is no hexadecimal digit, so a
        // cut-off \x4 is refused by the same test.
        const auto digit = [&](size_t k) {
            const char c = k < value.size() ? value[k] : '\0';
            return c >= '0' && c <= '9' ? c - '0'
                : c >= 'a' && c <= 'f'  ? c - 'a' + 10
                : c >= 'A' && c <= 'F'  ? c - 'A' + 10
                                        : -1;
        };
        const int high = digit(i + 2);
        const int low = digit(i + 3);
        if (high < 0 || low < 0)
            throw ConfigError("bad escape in " + std::string(key) + ": \\x needs two hexadecimal digits");
        out += static_cast<char>(high * 16 + low);
        // Skips the x and both digits, and the loop's own step passes the backslash: \x41 takes
        // four characters and adds the one byte 65.
        i += 3;
    }
    // Measured after decoding, so 4096 bytes may be written with up to four times as many
    // characters.
    if (out.size() > kMaxPrinterText)
        throw ConfigError(std::string(key) + " is longer than " + std::to_string(kMaxPrinterText) + " bytes");
    return out;
}

// Separators are skipped wherever they stand, so 02:50, 02-50 and 0250 all give the same two
// bytes. An empty value gives no bytes and is accepted.
ber::Bytes parseHex(std::string_view key, std::string_view value)
{
    ber::Bytes out;
    // The first digit of a byte waiting for its second, or -1 when none is waiting.
    int high = -1;
    for (char c : value) {
        if (c == ':' || c == '-' || c == ' ')
            continue;
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        if (d < 0)
            throw ConfigError("bad hexadecimal value for " + std::string(key) + ": \"" + std::string(value)
                              + "\"");
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + d));
            high = -1;
        }
    }
    // A digit still waiting means an odd number of digits.
    if (high >= 0 || out.size() > kMaxText)
        throw ConfigError("bad hexadecimal value for " + std::string(key) + ": \"" + std::string(value)
                          + "\"");
    return out;
}

// The name also serves as a folder under --out. Without slashes and without a leading dot it stays
// a single path component and can be neither "." nor "..".
bool validName(std::string_view name)
{
    if (name.empty() || name.size() > 64 || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

using Setter = void (*)(PrinterSettings&, std::string_view key, std::string_view value);

// One row of the option table. The array's size must be raised with each new row: too small does
// not compile, while too large leaves rows with an empty key and a null setter, which a file line
// such as "= 1" would match and call.
struct OptionEntry
{
    std::string_view key;
    Setter set;
};

// Every printer option, by the name used on the command line and in the file.
const std::array<OptionEntry, 29> kOptions { {
    { "name",
      [](PrinterSettings& p, std::string_view k, std::string_view v) {
          if (!validName(v))
              throw ConfigError("bad " + std::string(k) + " \"" + std::string(v)
                                + "\": use 1 to 64 letters, digits, '.', '_' or '-', not starting with '.'");
          p.name = v;
      } },
    { "bind",
      [](PrinterSettings& p, std::string_view k, std::string_view v) {
          // Only the presence of an address is checked here; the texts themselves are not parsed
          // as addresses.
          auto list = splitList(v);
          if (list.empty())
              throw ConfigError(std::string(k) + " needs at least one address");
          p.bind = std::move(list);
      } },
    { "snmp-port",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.snmpPort = parsePort(k, v); } },
    { "raw-port",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.rawPort = parsePort(k, v); } },
    { "port-object",
      [](PrinterSettings& p, std::string_view k, std::string_view v) {
          // The limit is the largest value of a signed 32-bit integer, so the number stays
          // positive in an SNMP INTEGER of that size.
          p.portObject = static_cast<int64_t>(parseNumber(k, v, 0x7FFFFFFF));
      } },
    { "community",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.community = text(k, v); } },
    { "write-community",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.writeCommunity = text(k, v); } },
    { "broadcast",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.broadcast = parseBool(k, v); } },
    { "directed-broadcast",
      [](PrinterSettings& p, std::string_view k, std::string_view v) {
          p.directedBroadcast = parseBool(k, v);
      } },
    { "printer-mib",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.printerMib = parseBool(k, v); } },
    { "sysoid",
      [](PrinterSettings& p, std::string_view k, std::string_view v) {
          // Encoded only as a check; the dotted text is what is kept, and encoding it again later
          // cannot be refused.
          if (!ber::encodeOid(v))
              throw ConfigError("bad object identifier for " + std::string(k) + ": \"" + std::string(v)
                                + "\"");
          p.sysObjectId = v;
      } },
    { "sysname",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.sysName = printerText(k, v); } },
    { "fw-version",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.fwVersion = printerText(k, v); } },
    { "new-version",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.newVersion = printerText(k, v); } },
    { "variant",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.variant = printerText(k, v); } },
    { "mfg", [](PrinterSettings& p, std::string_view k, std::string_view v) { p.mfg = printerText(k, v); } },
    { "model",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.model = printerText(k, v); } },
    { "max-reply",
      [](PrinterSettings& p, std::string_view k, std::string_view v) {
          // The upper limit comes from parseNumber and the lower one from the test below, so
          // accepted values run from 484 to 65507.
          p.maxReply = static_cast<size_t>(parseNumber(k, v, snmp::kMaxDatagram));
          if (p.maxReply < snmp::kMaxMessageSize)
              throw ConfigError(std::string(k) + " must be at least "
                                + std::to_string(snmp::kMaxMessageSize));
      } },
    { "state",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.state = parseByte(k, v); } },
    { "ready-state",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.readyState = parseByte(k, v); } },
    { "error-class",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.errorClass = parseByte(k, v); } },
    { "error-code",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.errorCode = parseByte(k, v); } },
    { "dlerror-class",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.dlErrorClass = parseByte(k, v); } },
    { "dlerror-code",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.dlErrorCode = parseByte(k, v); } },
    { "update-time",
      [](PrinterSettings& p, std::string_view k, std::string_view v) {
          // At most 24 hours in milliseconds, which fits a 32-bit unsigned.
          p.updateTimeMs = static_cast<unsigned>(parseNumber(k, v, 86'400'000));
      } },
    { "rate",
      [](PrinterSettings& p, std::string_view k, std::string_view v) {
          p.rate = parseNumber(k, v, 1'000'000'000'000);
      } },
    { "phys",
      [](PrinterSettings& p, std::string_view k, std::string_view v) { p.physAddress = parseHex(k, v); } },
    { "phys-index",
      [](PrinterSettings& p, std::string_view k, std::string_view v) {
          // The limit is the full 32-bit range, so the cast loses nothing.
          p.physIndex = static_cast<unsigned>(parseNumber(k, v, 0xFFFFFFFFu));
      } },
    { "fault", [](PrinterSettings& p, std::string_view, std::string_view v) { addFaults(p.faults, v); } },
} };

} // namespace

namespace {

using Arg = FaultArgument;

// In the order a printer's faults are listed.
constexpr FaultRow<Faults> kFaultRows[] = {
    flagFault<Faults, &Faults::silent>({ .name = "silent", .effect = "no SNMP reply at all" }),
    flagFault<Faults, &Faults::silentUnicast>(
        { .name = "silent-unicast",
          .effect
          = "no reply to requests sent to the printer's own address; requests to everyone (broadcast, "
            "multicast) are still answered, so discovery finds a printer whose status reads then go "
            "unanswered" }),
    flagFault<Faults, &Faults::noSuchName>(
        { .name = "nosuchname",
          .effect = "every request answered with noSuchName, error-index 1, bindings echoed" }),
    flagFault<Faults, &Faults::malformed>(
        { .name = "malformed",
          .effect = "the reply loses its last byte, so its lengths overrun: not valid BER" }),
    numberFault<Faults, &Faults::oversize>(
        { .name = "oversize",
          .argument = Arg::Optional,
          .argumentName = "BYTES",
          .max = 65000,
          .fallback = 600,
          .least = 485,
          .belowLeast = "needs a size above 484",
          .effect = "a valid reply padded to BYTES bytes (default 600, more than 484) with an extra binding "
                    "1.3.6.1.4.1.32473.886.300.369.8531.99.0" }),
    flagFault<Faults, &Faults::twice>({ .name = "twice", .effect = "every reply sent twice" }),
    numberFault<Faults, &Faults::delayMs>(
        { .name = "delay",
          .argument = Arg::Required,
          .argumentName = "MS",
          .max = 600'000,
          .effect = "replies sent MS later (at most 1024 waiting per printer; more are dropped)" }),
    flagFault<Faults, &Faults::refuse>(
        { .name = "refuse", .effect = "raw port not listening (connections refused)" }),
    numberFault<Faults, &Faults::stallAfter>(
        { .name = "stall",
          .argument = Arg::Required,
          .argumentName = "N",
          .max = UINT64_MAX,
          .effect
          = "after N bytes of a connection the printer stops reading and keeps it open until the peer "
            "goes away" }),
    numberFault<Faults, &Faults::closeAfter>({ .name = "close",
                                               .argument = Arg::Required,
                                               .argumentName = "N",
                                               .max = UINT64_MAX,
                                               .effect = "the printer closes a connection after N bytes" }),
    numberFault<Faults, &Faults::dlErrorFile>(
        { .name = "dlerror",
          .argument = Arg::Required,
          .argumentName = "K",
          .max = 1'000'000,
          .least = 1,
          .belowLeast = "counts files from 1",
          .effect = "after the K-th file of a package (from 1) the error bytes become "
                    "`dlerror-class`/`dlerror-code`; the package is then not installed, even when its last "
                    "trailer is `00 00 00 00`. The error stays until an update or a reload clears it" }),
    flagFault<Faults, &Faults::oldVersion>(
        { .name = "old-version",
          .effect = "a complete package goes through state 199 and back to `ready-state` as usual, but the "
                    "firmware version stays the one the printer had: the update did not take" }),
    flagFault<Faults, &Faults::noReturn>(
        { .name = "no-return",
          .effect = "a complete package goes to state 199, and when `update-time` is over the printer does "
                    "not come back: no SNMP reply at all and the raw port refuses, as a printer hung in its "
                    "restart. Only a reload that changes `state` revives it" }),
    noneFault<Faults>(),
};

// Parsing, describing and the help text all use this one table, so a new fault needs its row above
// and a field in Faults, but no edit of the usage text.
constexpr FaultTable<Faults> kFaults("fault", kFaultRows);

} // namespace

const FaultTable<Faults>& faultTable()
{
    return kFaults;
}

// Adds to what is already set. Callers that want a fresh start, as for the first fault of a
// section, must reset faults themselves.
void addFaults(Faults& faults, std::string_view textValue)
{
    kFaults.add(faults, textValue);
}

std::string describeFaults(const Faults& f)
{
    return kFaults.describe(f);
}

// The single way into the option table for both sources. Keys match in any letter case, and a
// setter that refuses the value throws ConfigError.
void applyPrinterOption(PrinterSettings& printer, std::string_view key, std::string_view value)
{
    const std::string k = lower(key);
    for (const OptionEntry& entry : kOptions) {
        if (entry.key == k) {
            // The table's own spelling of the key is passed on, so messages about a bad value show
            // the documented name.
            entry.set(printer, entry.key, value);
            return;
        }
    }
    throw ConfigError("unknown option \"" + std::string(key) + "\"");
}

// Must agree with applyPrinterOption on what matches, since the command line uses it to pick the
// options that are then applied there.
bool isPrinterOption(std::string_view key)
{
    return std::any_of(std::begin(kOptions), std::end(kOptions),
                       [&](const OptionEntry& entry) { return entry.key == lower(key); });
}

SimConfig parseCommandLine(const std::vector<std::string>& args)
{
    SimConfig config;
    // Lets the faults be cleared once only: with --fault twice --fault refuse, the first clears
    // and adds, the second just adds.
    bool faultsGiven = false;
    platform::CommandLine line;
    line.value("--config", config.configFile)
        .value("--out", config.outDir, { .needs = "a folder", .nonEmpty = true })
        .value("--ready-file", config.readyFile)
        .family(isPrinterOption, [&](std::string_view key, const std::string& value) {
            // The first fault of the command line replaces the built-in ones.
            if (key == "fault" && !faultsGiven) {
                faultsGiven = true;
                config.defaults.faults = Faults {};
            }
            applyPrinterOption(config.defaults, key, value);
            return std::string();
        });
    const platform::CommandLine::Result read = line.parse(args);
    if (read.kind == platform::CommandLine::Result::Kind::UsageError)
        throw ConfigError(read.problem);
    config.help = read.kind == platform::CommandLine::Result::Kind::Help;
    config.version = read.kind == platform::CommandLine::Result::Kind::Version;
    // Returns before the file is read, so --help and --version do not depend on a readable
    // configuration; the printer list is then empty.
    if (config.help || config.version)
        return config;
    // All options have been parsed by now, so those written after --config count as defaults for
    // the file's sections too.
    if (config.configFile.empty())
        config.printers.push_back(config.defaults);
    else
        config.printers = readConfigFile(config.configFile, config.defaults);
    // Checked at the end because names can only be compared once all sections are known.
    validatePrinters(config.printers);
    return config;
}

std::vector<PrinterSettings> readConfigFile(const std::string& path, const PrinterSettings& defaults)
{
    // An empty handler means that every key must be a printer option.
    return readConfigFile(path, defaults, ExtraKeyHandler {});
}

// Reads the file line by line: a section header appends a printer, and each key = value line
// changes the last one appended. The handler in extra sees a key first and returns true to keep it
// from the option table. Errors in a line are thrown with the path and line number in front.
std::vector<PrinterSettings> readConfigFile(const std::string& path, const PrinterSettings& defaults,
                                            const ExtraKeyHandler& extra)
{
    std::ifstream in(path);
    if (!in)
        throw ConfigError("cannot read the configuration file " + path);
    std::vector<PrinterSettings> printers;
    // Concerns the current section only, and so is reset at each header.
    bool faultsSeen = false;
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::string_view view = line;
        // A UTF-8 byte order mark would otherwise hide the '[' or the comment sign that starts the
        // first line.
        if (lineNo == 1 && view.substr(0, 3) == "\xEF\xBB\xBF")
            view.remove_prefix(3);
        // This also removes the carriage return that getline leaves in files with CRLF line ends.
        // Comments are recognised only at the start of a line; after a value, a ';' belongs to the
        // value.
        view = trim(view);
        if (view.empty() || view.front() == ';' || view.front() == '#')
            continue;
        const std::string where = path + ":" + std::to_string(lineNo) + ": ";
        if (view.front() == '[') {
            // A lone "[" fails here as well, so below the view has at least two characters and
            // size() - 2 cannot wrap around.
            if (view.back() != ']')
                throw ConfigError(where + "a section header ends with ']'");
            const std::string_view inner = trim(view.substr(1, view.size() - 2));
            const size_t space = inner.find_first_of(" \t");
            // The inside is already trimmed, so a space found here has a name after it, and
            // "[printer]" alone is refused for having none.
            if (space == std::string_view::npos || lower(inner.substr(0, space)) != "printer")
                throw ConfigError(where + "sections are written [printer NAME]");
            // Each section starts from the defaults and not from the section before it, so their
            // order does not affect the settings.
            PrinterSettings p = defaults;
            try {
                // Going through the option table applies the same check to the name as --name
                // does.
                applyPrinterOption(p, "name", trim(inner.substr(space + 1)));
            } catch (const ConfigError& e) {
                // The setter knows nothing of the file, so the position is added here and the
                // message thrown again.
                throw ConfigError(where + e.what());
            }
            printers.push_back(std::move(p));
            faultsSeen = false;
            continue;
        }
        // Split at the first '=', so the value may contain more of them: "fault = delay=50" gives
        // the key fault and the value delay=50.
        const size_t eq = view.find('=');
        if (eq == std::string_view::npos)
            throw ConfigError(where + "expected key = value");
        const std::string key = lower(trim(view.substr(0, eq)));
        std::string_view value = trim(view.substr(eq + 1));
        // Quotes come off after trimming, which is how a value keeps spaces at its ends. Only one
        // matching pair is removed, and a single quote character alone stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
            && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (printers.empty())
            throw ConfigError(where + "\"" + key + "\" before the first [printer NAME] section");
        // Renaming here would make the printer differ from the name its header shows.
        if (key == "name")
            throw ConfigError(where + "a printer's name is given in its section header");
        // The reference stays valid for the rest of this round, as the vector grows only when a
        // header is read.
        PrinterSettings& p = printers.back();
        // The first fault line of a section replaces the faults given on the command line.
        if (key == "fault" && !faultsSeen) {
            faultsSeen = true;
            p.faults = Faults {};
        }
        try {
            // The handler gets the index of the section's printer in the returned list. A
            // ConfigError it throws is given the position like one from the table.
            if (!extra || !extra(printers.size() - 1, key, value))
                applyPrinterOption(p, key, value);
        } catch (const ConfigError& e) {
            throw ConfigError(where + e.what());
        }
    }
    // Reached for an empty file or one with only comments; keys without a section have already
    // been refused above.
    if (printers.empty())
        throw ConfigError(path + ": no [printer NAME] section");
    return printers;
}

// Checks what no single option can: that names are unique, since each also names an output folder,
// and that there is something to bind to. Names are compared with their letter case.
void validatePrinters(const std::vector<PrinterSettings>& printers)
{
    std::set<std::string> names;
    for (const PrinterSettings& p : printers) {
        if (!names.insert(p.name).second)
            throw ConfigError("two printers are named \"" + p.name + "\"");
        if (p.bind.empty())
            throw ConfigError("printer " + p.name + " has no bind address");
    }
}

// Raises the last number in the text and leaves all around it alone: 01.02.03 becomes 01.02.04,
// and V9b becomes V10b. A text without a digit gets ".1" added, so the result always differs from
// the input.
std::string incrementVersion(const std::string& version)
{
    const size_t last = version.find_last_of("0123456789");
    if (last == std::string::npos)
        return version + ".1";
    // Walks back to the start of that last run of digits; in 01.02.03 it stops at the dot, leaving
    // "03".
    size_t first = last;
    while (first > 0 && std::isdigit(static_cast<unsigned char>(version[first - 1])))
        --first;
    // Kept as text and not converted, so leading zeros survive and the number may be of any
    // length.
    std::string digits = version.substr(first, last - first + 1);
    // Add one with carry from the right; a carry out of the top widens the number.
    size_t i = digits.size();
    while (i > 0) {
        --i;
        // A digit below 9 takes the carry and ends the work: 129 becomes 130 without touching the
        // 1.
        if (digits[i] != '9') {
            ++digits[i];
            break;
        }
        // A 9 turns to 0 and the carry moves left. If it leaves the first digit, a 1 goes in
        // front, so 1.99 becomes 1.100.
        digits[i] = '0';
        if (i == 0)
            digits.insert(digits.begin(), '1');
    }
    return version.substr(0, first) + digits + version.substr(last + 1);
}

std::string usageText()
{
    // The option list is written by hand and must be kept in step with kOptions and the defaults,
    // whereas the fault list is produced from the fault table. The 28 passed to help is the column
    // at which the descriptions in this text start.
    return std::string(R"(usage: prnsim [--config FILE] [--out DIR] [--ready-file PATH] [PRINTER OPTIONS]
       prnsim --help | --version

Simulates network printers: an SNMPv1 agent and a raw print port per printer.
Without --config, the printer options describe one printer; with --config,
they are the defaults of every [printer NAME] section of the file.

Printer options (each also a key of the configuration file):
  --name NAME               printer name, also its folder under --out (printer)
  --bind ADDR[,ADDR...]     addresses to serve on, IPv4 or IPv6 (127.0.0.1)
  --snmp-port N             SNMP port, 0 for any free port (161)
  --raw-port N              raw print port, 0 for any free port (9100)
  --port-object N           value of the raw-port object (the raw port)
  --community STR           read community (public)
  --write-community STR     write community (private)
  --broadcast yes|no        also answer requests sent to 255.255.255.255 or
                            IPv6 multicast on the printer's interfaces (no)
  --directed-broadcast yes|no
                            with --broadcast, also requests sent to the
                            subnet's broadcast address (no)
  --printer-mib yes|no      also answer hrDeviceType.1, hrDeviceDescr.1 and
                            the other standard printer objects (no)
  --sysoid OID              sysObjectID (1.3.6.1.4.1.32473.1.2)
  --sysname TEXT            sysName (the printer name)
  --fw-version TEXT         firmware version (01.02.03)
  --new-version TEXT        version after an update (last number + 1)
  --variant TEXT            variant code (JP01)
  --mfg TEXT --model TEXT   MFG and MDL of the device ID (Morvath, MV-5100)
                            (these six texts: any bytes up to 4096, \xNN for
                            a byte, \\ for a backslash)
  --max-reply BYTES         largest reply sent; a longer one becomes tooBig
                            (484, the least every agent must take; up to 65507)
  --state N                 printer state at start (0)
  --ready-state N           state after an update (0)
  --error-class N --error-code N        error bytes of the status (0, 0)
  --dlerror-class N --dlerror-code N    error bytes of fault dlerror (1, 30)
  --update-time MS          time spent in state 199 (3000)
  --rate BYTES/S            the raw port reads at most this fast, 0 for no
                            limit (0; real printers take about 200000)
  --phys HEX                ifPhysAddress value (02:50:52:4E:00:<n>)
  --phys-index N            interface index of ifPhysAddress (1)
  --fault NAME[=ARG]        repeatable, or a comma-separated list (Faults below)

Faults:
)") + kFaults.help(28)
        + R"(
Signals: SIGHUP re-reads the configuration file's state values; SIGTERM and
SIGINT end the program (exit 0). A bad option or a failed bind exits with 2.
)";
}

} // namespace prnsim
