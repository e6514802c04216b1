// Feeds arbitrary replies to the readers of the two USB query replies. The
// first byte picks the reader and the output sizes; the rest is the reply.
#include "transfer/UsbQueryReply.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Each output sits in a buffer of exactly its size, so a write past it is seen
// by the sanitizers; what was written must be a text of at most 31 characters.
void checkText(const std::vector<char>& out)
{
    if (out.empty())
        return;
    const size_t n = ::strnlen(out.data(), out.size());
    if (n == out.size() || n > 31)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t pick = data[0];
    const std::vector<unsigned char> reply(data + 1, data + size);
    // Sizes 0 to 63; the shipped callers use 32.
    const size_t a = pick & 0x3F;
    const size_t b = (pick * 7u) & 0x3F;
    if (pick & 0x80) {
        std::vector<char> name(a, 'x');
        const bool ok = ParsePrinterNameReply(reply.data(), reply.size(), name.data(), name.size());
        if (ok) {
            if (reply.size() < 2 || reply[1] != 0)
                std::abort();
            checkText(name);
        }
        return 0;
    }
    std::vector<char> serial(a, 'x');
    std::vector<char> firmware(b, 'x');
    std::vector<char> variant(b ^ 0x15, 'x');
    const bool ok = ParseDeviceInfoReply(reply.data(), reply.size(), serial.data(), serial.size(),
                                         firmware.data(), firmware.size(), variant.data(), variant.size());
    if (ok) {
        if (reply.size() < 2 || reply[1] != 0)
            std::abort();
        checkText(serial);
        checkText(firmware);
        checkText(variant);
        for (size_t i = 0; i < ::strnlen(firmware.data(), firmware.size()); ++i) {
            const unsigned char c = static_cast<unsigned char>(firmware[i]);
            if (!((c >= 0x20 && c < 0x7F) || (c >= '\t' && c <= '\r')))
                std::abort();
        }
    }
    return 0;
}
