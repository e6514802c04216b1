// The header that prnfwgen puts in front of a firmware image, so that the
// simulated printer can tell where a file ends inside a stream:
//
//   offset  size  content
//        0     8  ASCII "QFWIMG01"
//        8     4  total length of the file, header included, little-endian
//       12     4  CRC-32 (IEEE) of the bytes after the header, little-endian
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace prnsim {

constexpr std::string_view kImageMagic = "QFWIMG01";
constexpr size_t kImageHeaderSize = 16;

struct ImageHeader
{
    uint32_t totalLength = 0; // header included
    uint32_t crc = 0; // of the bytes after the header
};

std::array<uint8_t, kImageHeaderSize> encodeImageHeader(const ImageHeader& header);

// Reads a header from the first 16 bytes; nullopt when they are fewer, the
// magic differs, or the length is below the header's own size.
std::optional<ImageHeader> decodeImageHeader(std::span<const uint8_t> bytes);

} // namespace prnsim
