/*
 * Picks text fields out of a USB query reply at fixed offsets and copies them to the caller's
 * buffers. Both parsers check the status byte and the field lengths first and copy last, so a
 * refused reply leaves the outputs untouched.
 */
#include "transfer/UsbQueryReply.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr std::size_t kStatusOffset = 1;
constexpr std::size_t kSerialOffset = 44;
constexpr std::size_t kFirmwareOffset = 204;
constexpr std::size_t kVariantOffset = 268;
constexpr std::size_t kNameOffset = 12;
constexpr std::size_t kMaxText = 31;

// A text field: from its offset to its zero byte, or to the end of the reply.
struct Field
{
    const char* text = nullptr;
    std::size_t length = 0;
};

Field fieldAt(const unsigned char* reply, std::size_t size, std::size_t offset)
{
    // A reply too short to reach the field yields an empty one, not a failure.
    if (offset >= size)
        return {};
    const char* p = reinterpret_cast<const char*>(reply + offset);
    return { p, ::strnlen(p, size - offset) };
}

// At most 31 characters, and no more than the output holds with its zero.
void copyOut(const Field& f, char* out, std::size_t outSize)
{
    if (!out || outSize == 0)
        return;
    // A 40-character field going into 16 bytes is cut to min(40, 31, 15) = 15, leaving room for
    // the zero.
    const std::size_t n = std::min({ f.length, kMaxText, outSize - 1 });
    // An empty field may have a null pointer, which memcpy must not get even for 0 bytes.
    if (n)
        std::memcpy(out, f.text, n);
    out[n] = '\0';
}

// Printable ASCII or C white space, independent of the locale.
bool printableOrSpace(unsigned char c)
{
    return (c >= 0x20 && c < 0x7F) || (c >= '\t' && c <= '\r');
}

bool statusOk(const unsigned char* reply, std::size_t size)
{
    return reply && size > kStatusOffset && reply[kStatusOffset] == 0;
}

} // namespace

bool ParseDeviceInfoReply(const unsigned char* reply, std::size_t size, char* serial, std::size_t serialSize,
                          char* firmware, std::size_t firmwareSize, char* variant, std::size_t variantSize)
{
    if (!statusOk(reply, size))
        return false;
    const Field s = fieldAt(reply, size, kSerialOffset);
    const Field f = fieldAt(reply, size, kFirmwareOffset);
    const Field v = fieldAt(reply, size, kVariantOffset);
    // Serial and firmware must fit with their zero or the reply is refused; the variant is merely
    // cut short.
    if (s.length >= serialSize || f.length >= firmwareSize)
        return false;
    if (!std::all_of(f.text, f.text + f.length,
                     [](char c) { return printableOrSpace(static_cast<unsigned char>(c)); }))
        return false;
    copyOut(s, serial, serialSize);
    copyOut(f, firmware, firmwareSize);
    copyOut(v, variant, variantSize);
    return true;
}

bool ParsePrinterNameReply(const unsigned char* reply, std::size_t size, char* name, std::size_t nameSize)
{
    if (!statusOk(reply, size))
        return false;
    const Field n = fieldAt(reply, size, kNameOffset);
    // Equality fails too: 16 characters in a 16-byte buffer leave no room for the zero.
    if (n.length >= nameSize)
        return false;
    copyOut(n, name, nameSize);
    return true;
}
