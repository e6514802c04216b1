// prnfind: lists the printers of the family that answer discovery on the
// local networks, as prnflash's network list would show them: address, name,
// firmware version, variant code and status word. It sends broadcasts and
// multicasts: run it only on a network where that is wanted.
#include "config/AppSettings.h"
#include "transfer/Readiness.h"

#include <QByteArray>
#include <QString>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <unistd.h>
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

struct Options
{
    bool json = false;
    std::string config;
    std::string package;
    std::string community;
    std::vector<std::string> sysOids;
    std::optional<int> count, interval, wait, passes;
};

struct Found
{
    std::string address; // what the status read is given
    int family = 4;
    std::string name, firmware, variant;
};

// The callbacks are plain functions; they fill the list of the running search.
std::vector<Found>* g_found = nullptr;

void onV4(const char* address, const char* name, const char* firmware, const char* variant)
{
    g_found->push_back(Found { address, 4, name, firmware, variant });
}

void onV6(const unsigned char* address, int scope, const char* name, const char* firmware,
          const char* variant)
{
    char text[INET6_ADDRSTRLEN] {};
    inet_ntop(AF_INET6, address, text, sizeof text);
    std::string host = text;
    if (scope > 0)
        host += "%" + std::to_string(scope);
    g_found->push_back(Found { host, 6, name, firmware, variant });
}

std::optional<int> number(const char* text, int min, int max)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return std::nullopt;
    return static_cast<int>(v);
}

// False for bad usage (after a message on stderr).
bool parse(int argc, char** argv, Options& o, bool& done)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::fputs(kHelp, stdout);
            std::fputs(kUsage, stdout);
            done = true;
            return true;
        }
        if (a == "--version") {
            std::printf("prnfind %s\n", PRNFLASH_VERSION);
            done = true;
            return true;
        }
        if (a == "--json") {
            o.json = true;
            continue;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "prnfind: unknown option or missing value: %s\n", a.c_str());
            return false;
        }
        const char* value = argv[++i];
        std::optional<int>* target = nullptr;
        int min = 0, max = 0;
        if (a == "--config")
            o.config = value;
        else if (a == "--package")
            o.package = value;
        else if (a == "--community")
            o.community = value;
        else if (a == "--sysoid")
            o.sysOids.emplace_back(value);
        else if (a == "--count")
            target = &o.count, min = 1, max = 100;
        else if (a == "--interval")
            target = &o.interval, min = 0, max = 10000;
        else if (a == "--wait")
            target = &o.wait, min = 0, max = 60000;
        else if (a == "--passes")
            target = &o.passes, min = 1, max = 20;
        else {
            std::fprintf(stderr, "prnfind: unknown option: %s\n", a.c_str());
            return false;
        }
        if (target && !(*target = number(value, min, max))) {
            std::fprintf(stderr, "prnfind: %s takes a number from %d to %d\n", a.c_str(), min, max);
            return false;
        }
        if ((a == "--sysoid" || a == "--config" || a == "--package") && !*value) {
            std::fprintf(stderr, "prnfind: %s needs a value\n", a.c_str());
            return false;
        }
    }
    if (!o.config.empty() && !o.package.empty()) {
        std::fputs("prnfind: --package and --config both name the settings file; give one\n", stderr);
        return false;
    }
    return true;
}

std::string folderOfProgram()
{
    char path[4096] {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string p = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? std::string(".") : p.substr(0, slash);
}

std::string json(const std::string& text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    bool done = false;
    if (!parse(argc, argv, o, done)) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    if (done)
        return 0;

    AppSettings settings;
    settings.m_szModuleDir = QString::fromStdString(o.package.empty() ? folderOfProgram() : o.package);
    settings.m_szConfigPath = o.config.empty() ? settings.m_szModuleDir + QStringLiteral("/prnflash.cfg")
                                               : QString::fromStdString(o.config);
    settings.ReadGeneralSettings();
    settings.ReadOptionalSettings();

    QByteArray sysOids;
    if (o.sysOids.empty()) {
        sysOids = settings.sysOidMultiString();
    } else {
        for (const std::string& s : o.sysOids)
            sysOids += QByteArray(s.c_str(), static_cast<qsizetype>(s.size() + 1));
        sysOids += '\0';
    }
    const QByteArray community
        = o.community.empty() ? DefaultCommunity() : QByteArray::fromStdString(o.community);
    const int count = o.count.value_or(settings.m_iPktCount);
    const int interval = o.interval.value_or(settings.m_iPktInterval);
    const int wait = o.wait.value_or(settings.m_iWaitingTime);
    const int passes = o.passes.value_or(settings.m_iRepeatCount);

    std::vector<Found> found;
    g_found = &found;
    const int ran = FindSnmpAgentProEx1(community.constData(), 1, "255.255.255.255", "", count, interval,
                                        wait, passes, sysOids.constData(), onV4, onV6);
    g_found = nullptr;
    if (!ran)
        std::fputs("prnfind: no sysObjectID to look for (SysOID settings or --sysoid)\n", stderr);

    if (!o.json && !found.empty())
        std::printf("%-40s %-24s %-12s %-8s %s\n", "ADDRESS", "NAME", "FIRMWARE", "VARIANT", "STATUS");
    for (const Found& f : found) {
        PRINTER_STATUS status {};
        QString word;
        if (NetworkReadStatusV3(f.address.c_str(), community.constData(), 3, &status))
            GetPrinterStatusText(settings, status, false, word, 64);
        else
            word = LoadText(settings, 122);
        const std::string statusWord = word.toStdString();
        if (o.json)
            std::printf(
                "{\"address\":%s,\"family\":%d,\"name\":%s,\"firmware\":%s,\"variant\":%s,\"status\":%s}\n",
                json(f.address).c_str(), f.family, json(f.name).c_str(), json(f.firmware).c_str(),
                json(f.variant).c_str(), json(statusWord).c_str());
        else
            std::printf("%-40s %-24s %-12s %-8s %s\n", f.address.c_str(), f.name.c_str(), f.firmware.c_str(),
                        f.variant.c_str(), statusWord.c_str());
    }
    return 0;
}
