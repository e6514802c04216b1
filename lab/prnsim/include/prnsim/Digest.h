// Checksums and encodings the simulator needs: SHA-256 for the record of
// received files, CRC-32 (IEEE) for the image header, base64 for the status.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace prnsim {

class Sha256
{
public:
    Sha256();
    void update(std::span<const uint8_t> data);
    // Finishes the digest; the object must not be updated afterwards.
    std::array<uint8_t, 32> finish();

private:
    void block(const uint8_t* p);

    std::array<uint32_t, 8> m_h;
    std::array<uint8_t, 64> m_buffer {};
    size_t m_used = 0;
    uint64_t m_total = 0;
};

std::string sha256Hex(std::span<const uint8_t> data);

// CRC-32 as in zlib/Ethernet (reflected polynomial 0xEDB88320, initial and
// final value 0xFFFFFFFF). Feed the previous result back in to continue.
uint32_t crc32(std::span<const uint8_t> data, uint32_t previous = 0);

// Standard base64 (RFC 4648 alphabet) with '=' fill.
std::string base64Encode(std::span<const uint8_t> data);

std::string toHex(std::span<const uint8_t> data, bool upper = false);

} // namespace prnsim
