// Feeds arbitrary text to the sub-command parser: never more than 128 bytes,
// and never a read or write outside the text and the output.
#include "transfer/FirmwarePackage.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    unsigned char out[kMaxSubCommandBytes];
    const int n = ParseSubCommand(text, out);
    if (n < 0 || n > kMaxSubCommandBytes)
        std::abort();
    return 0;
}
