// Checksums and encodings the simulator needs: SHA-256 (libcrypto) for the
// record of received files, CRC-32 (zlib) for the image header, base64 for
// the status.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <platform/Sha256.h>
#include <span>
#include <string>

namespace prnsim {

// SHA-256 over byte spans.
class Sha256
{
public:
    void update(std::span<const uint8_t> data) { m_hash.add(data.data(), data.size()); }
    // Finishes the digest; the object must not be updated afterwards. Throws
    // std::bad_alloc when libcrypto found no memory for it.
    std::array<uint8_t, 32> finish();

private:
    platform::Sha256 m_hash;
};

std::string sha256Hex(std::span<const uint8_t> data);

// zlib's CRC-32 (as Ethernet: reflected polynomial 0xEDB88320, initial and
// final value 0xFFFFFFFF). Feed the previous result back in to continue.
uint32_t crc32(std::span<const uint8_t> data, uint32_t previous = 0);

// Standard base64 (RFC 4648 alphabet) with '=' fill.
std::string base64Encode(std::span<const uint8_t> data);

std::string toHex(std::span<const uint8_t> data, bool upper = false);

} // namespace prnsim
