// prnstatus HOST [COMMUNITY]: one line about a printer, read with libprnnet the
// way prnflash reads it: its state and error bytes, model and firmware version.
// Exit 0 when the status could be read, 1 when not, 2 on a usage error.
#include <cstdio>
#include <cstring>
#include <platform/DisplayText.h>
#include <prnnet/prnnet.h>
#include <string>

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
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("prnstatus: one line about a printer's state, read over SNMP.\n%s", kUsage);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("prnstatus %s\n", PRNFLASH_VERSION);
        return 0;
    }
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "prnstatus: %s\n%s", argc < 2 ? "HOST is needed" : "too many arguments", kUsage);
        return 2;
    }
    const char* host = argv[1];
    // The host is echoed and the printer's texts shown: all of it as data.
    const std::string shownHost = platform::displayText(host);
    const char* community = argc == 3 ? argv[2] : nullptr;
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
