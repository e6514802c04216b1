// libprnusb.so for tests: keeps the library's contract and records what it
// receives. Controlled by the environment:
//   PRNUSB_RECORD_DIR     folder for calls.log and stream.bin (required to record)
//   PRNUSB_PRINTERS       comma-separated printer names that exist (default "Quillar USB")
//   PRNUSB_STATUS         "state,class,code" of the status record (default "0,0,0")
//   PRNUSB_STATUS_FAIL    when set, USBReadStatus fails
//   PRNUSB_WRITE_LIMIT    total bytes accepted; a write beyond it is cut short
//   PRNUSB_CONNECT_DELAY_MS  a pause in USBConnectByPrinterName (to hold a run open)
//   PRNUSB_DISCONNECT_DELAY_MS  a pause in USBDisconnect before it is logged
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <usb/prnusb.h>

#define EXPORT __attribute__((visibility("default")))

namespace {

std::string env(const char* name, const char* def = "")
{
    const char* v = std::getenv(name);
    return v ? v : def;
}

std::string utf8(const char16_t* s)
{
    std::string out;
    for (; s && *s; ++s)
        out += *s < 0x80 ? static_cast<char>(*s) : '?';
    return out;
}

void logLine(const std::string& line)
{
    const std::string dir = env("PRNUSB_RECORD_DIR");
    if (dir.empty())
        return;
    if (FILE* f = std::fopen((dir + "/calls.log").c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

bool knownPrinter(const std::string& name)
{
    const std::string list = "," + env("PRNUSB_PRINTERS", "Quillar USB") + ",";
    return !name.empty() && list.find("," + name + ",") != std::string::npos;
}

long long g_written = 0;

} // namespace

extern "C" {

EXPORT PRNUSB_HANDLE USBConnectByPrinterName(const char16_t* printerName)
{
    const std::string name = utf8(printerName);
    logLine("connecting " + name);
    if (const int delay = std::atoi(env("PRNUSB_CONNECT_DELAY_MS", "0").c_str()); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(delay, 60000)));
    const bool ok = knownPrinter(name);
    logLine("connect " + name + (ok ? " ok" : " failed"));
    return ok ? 1 : 0;
}

EXPORT int USBReadStatus(const char16_t* printerName, PRINTER_STATUS* status)
{
    logLine("status " + utf8(printerName));
    if (!status || !env("PRNUSB_STATUS_FAIL").empty())
        return 0;
    std::memset(status, 0, sizeof *status);
    unsigned state = 0, cls = 0, code = 0;
    std::sscanf(env("PRNUSB_STATUS", "0,0,0").c_str(), "%u,%u,%u", &state, &cls, &code);
    status->printer_state = static_cast<unsigned char>(state);
    status->error_class = static_cast<unsigned char>(cls);
    status->error_code = static_cast<unsigned char>(code);
    return 1;
}

EXPORT int USBWrite(PRNUSB_HANDLE handle, const unsigned char* data, int length)
{
    if (handle != 1 || length < 0)
        return -1;
    long long accept = length;
    const std::string limit = env("PRNUSB_WRITE_LIMIT");
    if (!limit.empty())
        accept = std::max(0LL, std::min<long long>(length, std::atoll(limit.c_str()) - g_written));
    const std::string dir = env("PRNUSB_RECORD_DIR");
    if (!dir.empty() && accept > 0) {
        if (FILE* f = std::fopen((dir + "/stream.bin").c_str(), "ab")) {
            std::fwrite(data, 1, static_cast<size_t>(accept), f);
            std::fclose(f);
        }
    }
    g_written += accept;
    logLine("write " + std::to_string(length) + " " + std::to_string(accept));
    return static_cast<int>(accept);
}

EXPORT int USBDisconnect(PRNUSB_HANDLE handle)
{
    if (const int delay = std::atoi(env("PRNUSB_DISCONNECT_DELAY_MS", "0").c_str()); delay > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(delay, 60000)));
    logLine("disconnect " + std::to_string(handle));
    return 1;
}

EXPORT int USBGetSymbolicNameByPortEx(const char16_t*, int, int, char16_t*, int)
{
    return 0;
}

} // extern "C"
