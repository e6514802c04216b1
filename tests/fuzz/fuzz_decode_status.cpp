// Feeds arbitrary device-ID texts to the status-record decoder.
#include "prnnet/prnnet.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    PRINTER_STATUS status {};
    const PRINTER_STATUS before = status;
    const int r = DecodeStatusFromDeviceID(text.c_str(), &status);
    // A failed decode leaves the record as it was.
    if (r == 0 && __builtin_memcmp(&status, &before, sizeof status) != 0)
        std::abort();
    return 0;
}
