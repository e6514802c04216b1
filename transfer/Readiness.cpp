#include "transfer/Readiness.h"

#include <app/AppSettings.h>
#include <app/BoundLibraries.h>
#include <array>
#include <cstring>
#include <mutex>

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

bool grantedKey(const QString& key)
{
    const ConfigSource cfg = theSettings().config();
    return ReadConfigInt(cfg.encoding, QStringLiteral("Granted"), key, 0, cfg.path) != 0;
}

// The version reply arrives through a plain callback without context, so the
// result area is process-wide and guarded.
std::mutex g_versionLock;
char g_version[128];

int versionCallback(const unsigned char*, int, unsigned char, const unsigned char* value, int valueLen)
{
    std::lock_guard guard(g_versionLock);
    const size_t n = valueLen > 0 ? std::min<size_t>(static_cast<size_t>(valueLen), sizeof g_version - 1) : 0;
    std::memcpy(g_version, value, n);
    g_version[n] = '\0';
    return 1;
}

} // namespace

bool IsUpdateGranted(unsigned char printerState, unsigned char errorClass, unsigned char errorCode)
{
    if (grantedKey(QString::asprintf("S%02X*", printerState)))
        return true;
    return grantedKey(QString::asprintf("S%02X%02d%03d", printerState, errorClass, errorCode));
}

int GetPrinterStatusText(const PRINTER_STATUS& status, bool completed, QString& out, int size)
{
    int id;
    if (status.printer_state == 199)
        id = 121;
    else if (completed)
        id = 123;
    else if (IsUpdateGranted(status.printer_state, status.error_class, status.error_code))
        id = 120;
    else
        id = 122;
    out = LoadText(id).left(std::max(0, size - 1));
    return static_cast<int>(out.size());
}

bool IsDownloadError(unsigned char errorClass, unsigned char errorCode)
{
    return !GetDownloadErrorName(errorClass, errorCode).isEmpty();
}

QString GetDownloadErrorName(unsigned char errorClass, unsigned char errorCode)
{
    if (errorClass != kDownloadErrorClass)
        return {};
    for (const auto& e : kDownloadErrors)
        if (e.code == errorCode)
            return QString::fromLatin1(e.name);
    return {};
}

bool ReadUsbErrorDetails(unsigned short deviceNumber, unsigned char& errorClass, unsigned char& errorCode)
{
    const BoundFunctions& f = Bound();
    if (!f.DUGetDeviceID || !f.DecodeStatusFromDeviceID)
        return false;
    char deviceId[512] {};
    if (!f.DUGetDeviceID(deviceId, deviceNumber))
        return false;
    deviceId[sizeof deviceId - 1] = '\0';
    PRINTER_STATUS status {};
    if (!f.DecodeStatusFromDeviceID(deviceId, &status))
        return false;
    errorClass = status.error_class;
    errorCode = status.error_code;
    return true;
}

bool ReadNetErrorDetails(const char* address, const char* community, unsigned char& errorClass,
                         unsigned char& errorCode)
{
    const BoundFunctions& f = Bound();
    if (!f.NetworkReadStatusV4)
        return false;
    PRINTER_STATUS status {};
    if (!f.NetworkReadStatusV4(address, community, 50, &status))
        return false;
    errorClass = status.error_class;
    errorCode = status.error_code;
    return true;
}

bool GetFirmwareVersion(const char* address, const char* community, int family, char* buffer, int size)
{
    {
        std::lock_guard guard(g_versionLock);
        std::memset(g_version, 0, sizeof g_version);
    }
    const BoundFunctions& f = Bound();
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
    std::lock_guard guard(g_versionLock);
    const size_t len = std::strlen(g_version);
    if (!buffer || size <= 0 || len >= static_cast<size_t>(size))
        return false;
    std::memcpy(buffer, g_version, len + 1);
    return true;
}
