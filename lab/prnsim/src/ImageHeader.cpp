/*
 * Converts an image header to and from its fixed byte layout: the magic first, then the total
 * length at offset 8 and the CRC at offset 12, both little-endian. Decoding does not compare the
 * CRC with any data.
 */
#include "prnsim/ImageHeader.h"

#include <algorithm>

namespace prnsim {

namespace {

void putLe32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getLe32(const uint8_t* p)
{
    return uint32_t { p[0] } | (uint32_t { p[1] } << 8) | (uint32_t { p[2] } << 16)
        | (uint32_t { p[3] } << 24);
}

} // namespace

std::array<uint8_t, kImageHeaderSize> encodeImageHeader(const ImageHeader& header)
{
    std::array<uint8_t, kImageHeaderSize> out {};
    std::copy(kImageMagic.begin(), kImageMagic.end(), out.begin());
    putLe32(out.data() + 8, header.totalLength);
    putLe32(out.data() + 12, header.crc);
    return out;
}

std::optional<ImageHeader> decodeImageHeader(std::span<const uint8_t> bytes)
{
    // This must come first, since the reads below rely on the full size.
    if (bytes.size() < kImageHeaderSize)
        return std::nullopt;
    if (!std::equal(kImageMagic.begin(), kImageMagic.end(), bytes.begin()))
        return std::nullopt;
    ImageHeader h;
    h.totalLength = getLe32(bytes.data() + 8);
    h.crc = getLe32(bytes.data() + 12);
    // Refusing shorter totals lets a caller subtract the header size without wrapping.
    if (h.totalLength < kImageHeaderSize)
        return std::nullopt;
    return h;
}

} // namespace prnsim
