// Feeds arbitrary text to the decoder of encoded configuration values, with
// every room from none to more than a value can hold, and checks that what
// decodes encodes back to a value that decodes the same.
#include "config/Config.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks the room; the rest, up to its first zero, is the value.
    const int room = size > 0 ? data[0] + 1 : 0;
    const std::string text(reinterpret_cast<const char*>(data + (size > 0 ? 1 : 0)), size > 0 ? size - 1 : 0);

    unsigned char out[257];
    const int n = DecodeConfigValue(text.c_str(), out, room);
    if (n < -1 || n > room)
        std::abort();
    if (n < 0)
        return 0;

    const QByteArray again = EncodeConfigValue(out, n);
    unsigned char back[257];
    if (DecodeConfigValue(again.constData(), back, n) != n
        || std::memcmp(out, back, static_cast<size_t>(n)) != 0)
        std::abort();
    return 0;
}
