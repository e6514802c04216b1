/*
 * Computes the SHA-256 and CRC-32 checksums and the base64 and hex texts of byte spans. sha256Hex
 * chains the pieces: it feeds one span to a Sha256 object, finishes it and hands the 32 bytes to
 * toHex.
 */
#include "prnsim/Digest.h"

#include <new>
#include <optional>
#include <zlib.h>

namespace prnsim {

std::array<uint8_t, 32> Sha256::finish()
{
    const std::optional<platform::Sha256::Digest> digest = m_hash.result();
    // An empty result becomes an exception, so callers never get a made-up digest.
    if (!digest)
        throw std::bad_alloc();
    return *digest;
}

std::string sha256Hex(std::span<const uint8_t> data)
{
    Sha256 sha;
    sha.update(data);
    return toHex(sha.finish());
}

uint32_t crc32(std::span<const uint8_t> data, uint32_t previous)
{
    // zlib answers 0 for a null buffer, whatever came before: an empty
    // piece changes nothing.
    if (data.empty())
        return previous;
    // Passing the last result as previous continues the sum, so pieces fed in order give the CRC
    // of the whole.
    return static_cast<uint32_t>(::crc32_z(previous, data.data(), data.size()));
}

std::string base64Encode(std::span<const uint8_t> data)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t v = (uint32_t { data[i] } << 16) | (uint32_t { data[i + 1] } << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = data.size() - i;
    if (rest > 0) {
        // Missing bytes count as zero bits. The single byte 0x4D gives v = 0x4D0000, hence indexes
        // 19 and 16 and the text "TQ==".
        const uint32_t v = (uint32_t { data[i] } << 16) | (rest == 2 ? uint32_t { data[i + 1] } << 8 : 0u);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string toHex(std::span<const uint8_t> data, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace prnsim
