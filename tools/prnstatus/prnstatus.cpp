// prnstatus HOST [COMMUNITY]: one line about a printer, read with libprnnet the
// way prnflash reads it: its state and error bytes, model and firmware version.
// Exit 0 when the status could be read, 1 when not, 2 on a usage error.
#include <cstdio>
#include <platform/CommandLine.h>
#include <platform/DisplayText.h>
#include <prnnet/prnnet.h>
#include <string>
#include <vector>

namespace {

// The longest version shown; a longer one is cut and said to be.
constexpr std::size_t kMaxVersion = 127;
std::string g_version;

int versionCallback(const unsigned char*, int, unsigned char, const unsigned char* value, int valueLen)
{
    g_version = value && valueLen > 0 ? platform::cutText(
                    std::string_view(reinterpret_cast<const char*>(value), static_cast<size_t>(valueLen)),
                    kMaxVersion)
                                      : std::string();
    return 1;
}

constexpr const char* kUsage = "usage: prnstatus HOST [COMMUNITY]\n"
                               "  HOST: IPv4 or IPv6 address or name of the printer\n"
                               "  COMMUNITY: SNMP community (default: the library's default)\n";

} // namespace

int main(int argc, char** argv)
{
    const platform::ToolText tool {
        "prnstatus", PRNFLASH_VERSION,
        std::string("prnstatus: one line about a printer's state, read over SNMP.\n") + kUsage, kUsage
    };
    std::vector<std::string> args;
    if (const auto done = platform::CommandLine().positionals(args).run(argc, argv, tool))
        return *done;
    if (args.empty() || args.size() > 2)
        return platform::usageError(tool, args.empty() ? "HOST is needed" : "too many arguments");
    const char* host = args[0].c_str();
    // The host is echoed and the printer's texts shown: all of it as data.
    const std::string shownHost = platform::displayText(host);
    const char* community = args.size() == 2 ? args[1].c_str() : nullptr;
    PRINTER_STATUS status {};
    char manufacturer[512] = "";
    char model[512] = "";
    if (!NetworkReadStatusEx(host, community, &status, manufacturer, model)) {
        std::printf("%s: no status (no answer, or no status record in the device ID)\n", shownHost.c_str());
        return 1;
    }
    const char* oids[] = { "1.3.6.1.4.1.32473.886.300.369.8531.1.2.1.0" };
    SNMPGetOperation(host, community, 1000, 1, oids, versionCallback);
    const char* word = status.printer_state == 199 ? "updating" : "";
    std::printf("%s: state %u%s%s%s, error %u/%u, model \"%s\", firmware %s\n", shownHost.c_str(),
                status.printer_state, *word ? " (" : "", word, *word ? ")" : "", status.error_class,
                status.error_code, platform::displayText(model).c_str(),
                g_version.empty() ? "?" : platform::displayText(g_version).c_str());
    return 0;
}
