/*
 * Turns a printer's state and error bytes into decisions and texts: whether the configuration
 * grants an update, which status word applies, and whether an error belongs to a firmware
 * download. The status functions share one template that takes the grant check as a callable, so
 * the grants can come from the settings or from a separate configuration. The remaining functions
 * fetch error bytes or the firmware version through bound library functions, each tested for
 * presence before it is called. The version request hands its result over through a thread-local
 * pointer that is set just for the call.
 */
#include "transfer/Readiness.h"

#include <algorithm>
#include <array>
#include <binding/BoundLibraries.h>
#include <config/AppSettings.h>
#include <cstring>

namespace {

struct DownloadErrorName
{
    unsigned char code;
    const char* name;
};
constexpr std::array<DownloadErrorName, 4> kDownloadErrors { {
    { 30, "016-501" },
    { 31, "016-502" },
    { 32, "016-744" },
    { 33, "016-745" },
} };
constexpr unsigned char kDownloadErrorClass = 1;

bool grantedKey(const ConfigSource& cfg, const QString& key)
{
    return ReadConfigInt(cfg, QStringLiteral("Granted"), key, 0) != 0;
}

// The version reply arrives through a plain callback without context, on the
// thread that asked: each thread points it at its own result.
struct VersionText
{
    char text[128] = {};
};
thread_local VersionText* t_version = nullptr;

int versionCallback(const unsigned char*, int, unsigned char, const unsigned char* value, int valueLen)
{
    // Outside a GetFirmwareVersion call on this thread the pointer is null, and a reply is turned
    // away with nothing written.
    if (!t_version)
        return 0;
    char* out = t_version->text;
    // At most 127 bytes are taken so the terminator still fits. Testing the sign first keeps a
    // negative length from becoming a huge size_t.
    const size_t n = valueLen > 0 && value
        ? std::min<size_t>(static_cast<size_t>(valueLen), sizeof t_version->text - 1)
        : 0;
    std::memcpy(out, value, n);
    out[n] = '\0';
    return 1;
}

} // namespace

bool IsUpdateGranted(const ConfigSource& config, unsigned char printerState, unsigned char errorClass,
                     unsigned char errorCode)
{
    // The wildcard key grants a state whatever its error; the exact key is read when it does not.
    // State is written in hex, class and code in decimal: state 10, class 1, code 30 asks for S0A*
    // and then S0A01030. An absent key reads as 0, so it grants nothing.
    if (grantedKey(config, QString::asprintf("S%02X*", printerState)))
        return true;
    return grantedKey(config, QString::asprintf("S%02X%02d%03d", printerState, errorClass, errorCode));
}

namespace {

// The word for a state; `granted` is asked only when the state needs it.
template<class Granted>
StatusWord statusWord(const PRINTER_STATUS& status, bool completed, const Granted& granted)
{
    // The order matters: a printer in this state shows as updating even if its update is already
    // marked completed, and completed spares the configuration lookup.
    if (status.printer_state == 199)
        return StatusWord::Updating;
    if (completed)
        return StatusWord::Completed;
    if (granted())
        return StatusWord::NotComplete;
    return StatusWord::NotReady;
}

template<class Granted>
int statusText(const AppSettings& settings, const PRINTER_STATUS& status, bool completed,
               const Granted& granted, QString& out, int size)
{
    // The enumerator's value doubles as the text number. The size counts a terminator, so 10 keeps
    // 9 characters, and zero or less gives an empty text.
    out = LoadText(settings, static_cast<int>(statusWord(status, completed, granted)))
              .left(std::max(0, size - 1));
    return static_cast<int>(out.size());
}

} // namespace

int GetPrinterStatusText(const AppSettings& settings, const PRINTER_STATUS& status, bool completed,
                         QString& out, int size)
{
    const auto granted = [&] {
        return IsUpdateGranted(settings.config(), status.printer_state, status.error_class,
                               status.error_code);
    };
    return statusText(settings, status, completed, granted, out, size);
}

// Grants come from the given configuration, while the wording still comes from the settings.
int GetPrinterStatusText(const AppSettings& settings, const ConfigSource& config,
                         const PRINTER_STATUS& status, bool completed, QString& out, int size)
{
    const auto granted = [&] {
        return IsUpdateGranted(config, status.printer_state, status.error_class, status.error_code);
    };
    return statusText(settings, status, completed, granted, out, size);
}

StatusWord PrinterStatusWord(const ConfigSource& config, const PRINTER_STATUS& status, bool completed)
{
    return statusWord(status, completed, [&] {
        return IsUpdateGranted(config, status.printer_state, status.error_class, status.error_code);
    });
}

bool IsDownloadError(unsigned char errorClass, unsigned char errorCode)
{
    // The name table decides this too, so a new row with an empty name would not count as an
    // error.
    return !GetDownloadErrorName(errorClass, errorCode).isEmpty();
}

QString GetDownloadErrorName(unsigned char errorClass, unsigned char errorCode)
{
    // Codes mean something here in class 1 alone: class 1 with code 31 gives 016-502, class 2 with
    // code 31 gives an empty name.
    if (errorClass != kDownloadErrorClass)
        return {};
    for (const auto& e : kDownloadErrors)
        if (e.code == errorCode)
            return QString::fromLatin1(e.name);
    return {};
}

bool ReadUsbErrorDetails(const BoundFunctions& f, unsigned short deviceNumber, unsigned char& errorClass,
                         unsigned char& errorCode)
{
    if (!f.DUGetDeviceID || !f.DecodeStatusFromDeviceID)
        return false;
    char deviceId[512] {};
    if (!f.DUGetDeviceID(deviceId, deviceNumber))
        return false;
    // Ends the text inside the array before the decoder reads it, even if the call filled all 512
    // bytes.
    deviceId[sizeof deviceId - 1] = '\0';
    PRINTER_STATUS status {};
    if (!f.DecodeStatusFromDeviceID(deviceId, &status))
        return false;
    errorClass = status.error_class;
    errorCode = status.error_code;
    return true;
}

bool ReadNetErrorDetails(const BoundFunctions& f, const char* address, const char* community,
                         unsigned char& errorClass, unsigned char& errorCode)
{
    if (!f.NetworkReadStatusV4)
        return false;
    PRINTER_STATUS status {};
    if (!f.NetworkReadStatusV4(address, community, 50, &status))
        return false;
    // Written on success alone, so after a false return the caller's values are unchanged.
    errorClass = status.error_class;
    errorCode = status.error_code;
    return true;
}

bool GetFirmwareVersion(const BoundFunctions& f, const char* address, const char* community, int family,
                        char* buffer, int size)
{
    VersionText version;
    // Must be set before the request and cleared after it, because the target is a local that dies
    // with this function.
    t_version = &version;
    char oid[64];
    std::strncpy(oid, kFirmwareVersionOid, sizeof oid - 1);
    oid[sizeof oid - 1] = '\0';
    char* oids[1] = { oid };
    if (family == 4) {
        if (f.SNMPGetV4)
            f.SNMPGetV4(address, community, 1, oids, 1000, versionCallback);
    } else if (f.SNMPGetV6) {
        f.SNMPGetV6(address, community, 1, oids, 1000, versionCallback);
    }
    t_version = nullptr;
    const size_t len = std::strlen(version.text);
    // A reply that does not fit is refused whole rather than cut. With no reply the text stays
    // empty, which still returns true, so callers must check for an empty version.
    if (!buffer || size <= 0 || len >= static_cast<size_t>(size))
        return false;
    std::memcpy(buffer, version.text, len + 1);
    return true;
}
