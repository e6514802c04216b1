// Settings of the simulator and of each simulated printer, from the command
// line and from the INI-like configuration file (see README.md).
#pragma once

#include "prnsim/Ber.h"
#include "prnsim/ConfigText.h"
#include "prnsim/FaultTable.h"
#include "prnsim/Snmp.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace prnsim {

struct Faults
{
    bool silent = false; // no SNMP reply at all
    bool silentUnicast = false; // no reply to requests sent to the printer's own address
    bool noSuchName = false; // every request answered with noSuchName
    bool malformed = false; // replies that are not valid BER
    size_t oversize = 0; // replies padded to this many bytes (0: off)
    bool twice = false; // every reply sent twice
    unsigned delayMs = 0; // replies sent this much later
    bool refuse = false; // raw port not listening
    std::optional<uint64_t> stallAfter; // raw port stops reading after N bytes
    std::optional<uint64_t> closeAfter; // raw port closes after N bytes
    unsigned dlErrorFile = 0; // download error after file K of a package (0: off)
    bool oldVersion = false; // an update ends with the version it started from
    bool noReturn = false; // after an update's restart the printer answers nothing

    bool operator==(const Faults&) const = default;
};

// The printer's faults: how each is written, what it does, how it is set.
const FaultTable<Faults>& faultTable();

// Adds one fault ("silent", "stall=4096", ...) or a comma-separated list;
// "none" clears them all. Throws ConfigError for an unknown name or bad value.
void addFaults(Faults& faults, std::string_view text);
// The faults that are on, as they are written ("twice,delay=20"), or "none".
std::string describeFaults(const Faults& faults);

struct PrinterSettings
{
    std::string name = "printer";
    std::vector<std::string> bind { "127.0.0.1" };
    uint16_t snmpPort = 161;
    uint16_t rawPort = 9100;
    std::optional<int64_t> portObject; // value of the raw-port object; default: the raw port
    std::string community = "public";
    std::string writeCommunity = "private";
    bool broadcast = false; // also answer requests sent to 255.255.255.255 / multicast
    bool directedBroadcast = false; // with broadcast: also the subnet's broadcast address
    bool printerMib = false; // also answer the standard device objects of a network printer
    std::string sysObjectId = "1.3.6.1.4.1.32473.1.2";
    std::optional<std::string> sysName; // default: the printer's name
    std::string fwVersion = "01.02.03";
    std::string newVersion; // empty: the old version with its last number incremented
    std::string variant = "JP01";
    std::string mfg = "Morvath";
    std::string model = "MV-5100";
    uint8_t state = 0;
    uint8_t readyState = 0;
    uint8_t errorClass = 0;
    uint8_t errorCode = 0;
    uint8_t dlErrorClass = 1;
    uint8_t dlErrorCode = 30;
    unsigned updateTimeMs = 3000;
    uint64_t rate = 0; // bytes per second the raw port reads at most (0: no limit)
    std::optional<ber::Bytes> physAddress; // default: 02 50 52 4E 00 <ordinal+1>
    unsigned physIndex = 1;
    size_t maxReply = snmp::kMaxMessageSize; // a longer reply is sent as tooBig
    Faults faults;
};

struct SimConfig
{
    std::string configFile;
    std::string outDir = "prnsim-out";
    std::string readyFile;
    PrinterSettings defaults; // built-in defaults plus the command line's printer options
    std::vector<PrinterSettings> printers;
    bool help = false;
    bool version = false;
};

// Sets one printer option by its long name without dashes ("snmp-port").
// Throws ConfigError for an unknown key or a bad value.
void applyPrinterOption(PrinterSettings& printer, std::string_view key, std::string_view value);

// Whether `key` (case aside) names a printer option.
bool isPrinterOption(std::string_view key);

// Reads the command line (argv[0] excluded). Throws ConfigError.
SimConfig parseCommandLine(const std::vector<std::string>& args);

// Reads the configuration file: one printer per "[printer NAME]" section,
// each starting from the given defaults. Throws ConfigError.
std::vector<PrinterSettings> readConfigFile(const std::string& path, const PrinterSettings& defaults);

// A key that another simulator adds to a printer's section: true when it was
// taken (for the printer at that position), false when the key is not its own.
// Throws ConfigError for a bad value.
using ExtraKeyHandler = std::function<bool(size_t printer, std::string_view key, std::string_view value)>;

// The same, offering each key to `extra` before the printer options.
std::vector<PrinterSettings> readConfigFile(const std::string& path, const PrinterSettings& defaults,
                                            const ExtraKeyHandler& extra);

// Checks the printers as a whole (names, duplicate endpoints). Throws ConfigError.
void validatePrinters(const std::vector<PrinterSettings>& printers);

// "01.02.03" -> "01.02.04": the last run of digits counts up, keeping its width.
std::string incrementVersion(const std::string& version);

std::string usageText();

} // namespace prnsim
