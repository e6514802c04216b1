// prnfwgen OUT SIZE [SEED] [--no-header]
//
// Writes a deterministic pseudo-random firmware image of SIZE bytes in all:
// the simulator's 16-byte image header (ImageHeader.h) followed by SIZE-16
// bytes of data. The data are the outputs of splitmix64 started at SEED
// (default 1), each written least significant byte first, so the same SIZE
// and SEED always give the same file. With --no-header, or for SIZE 0 to 16,
// the file is the pseudo-random data alone.
#include "prnsim/Digest.h"
#include "prnsim/ImageHeader.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <platform/CommandLine.h>
#include <string>
#include <vector>

namespace {

// Turns a size and a seed into a file: main checks the arguments, then has this generator fill one
// block at a time, runs the CRC over each block and writes it. The generator hands out its 64-bit
// outputs byte by byte and keeps what is left of a word between calls, so the block size has no
// effect on the data. The header holds the CRC of everything behind it, so its real bytes are
// written last, over a placeholder.
class SplitMix64
{
public:
    explicit SplitMix64(uint64_t seed)
        : m_state(seed)
    {
    }
    uint64_t next()
    {
        // The state only moves by a fixed step, wrapping modulo 2^64; the mixing below works on a
        // copy and never feeds back into it.
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    void fill(uint8_t* out, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            // A new word is drawn only when the last one is used up: a fill of 3 bytes followed by
            // one of 5 consumes a single word.
            if (m_left == 0) {
                m_word = next();
                m_left = 8;
            }
            out[i] = static_cast<uint8_t>(m_word);
            m_word >>= 8;
            --m_left;
        }
    }

private:
    uint64_t m_state;
    uint64_t m_word = 0;
    int m_left = 0;
};

// Accepts digits only, so signs, blanks and empty text give nullopt. A leading zero does not mean
// octal: "010" is 10.
std::optional<uint64_t> parseNumber(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    int base = 10;
    std::string digits = text;
    // A bare "0x" is too short to count as a prefix, stays decimal and fails at the 'x'.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits = digits.substr(2);
    }
    uint64_t v = 0;
    for (char c : digits) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        // Tests before multiplying, so v cannot wrap. With 1844674407370955161 so far, a decimal 5
        // still fits (UINT64_MAX) and a 6 is refused.
        if (d < 0 || v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    return v;
}

constexpr const char* kUsage = "usage: prnfwgen OUT SIZE [SEED] [--no-header]\n"
                               "  SIZE: bytes in all, header included (at most 4294967295)\n"
                               "  SEED: number, decimal or 0x hexadecimal (1)\n"
                               "  --no-header: the pseudo-random data alone\n";

} // namespace

int main(int argc, char** argv)
{
    const platform::ToolText tool { "prnfwgen", PRNFLASH_VERSION,
                                    std::string("prnfwgen: writes a deterministic test firmware image.\n")
                                        + kUsage,
                                    kUsage };
    std::vector<std::string> positional;
    bool noHeader = false;
    if (const auto done
        = platform::CommandLine().flag("--no-header", noHeader).positionals(positional).run(argc, argv, tool))
        return *done;
    bool header = !noHeader;
    if (positional.size() < 2 || positional.size() > 3)
        return platform::usageError(tool,
                                    positional.size() < 2 ? "OUT and SIZE are needed" : "too many arguments");
    const auto size = parseNumber(positional[1]);
    const auto seed = positional.size() == 3 ? parseNumber(positional[2]) : std::optional<uint64_t>(1);
    // The header stores the total length in 32 bits, hence the limit.
    if (!size || *size > 0xFFFFFFFFull)
        return platform::usageError(tool,
                                    "SIZE \"" + positional[1] + "\" is not a number from 0 to 4294967295");
    if (!seed)
        return platform::usageError(tool, "SEED \"" + positional[2] + "\" is not a number");
    // A file of 16 bytes or less has no room for data behind a header.
    if (*size <= prnsim::kImageHeaderSize)
        header = false;

    // Opening empties an existing file, so it comes after all argument checks.
    std::ofstream out(positional[0], std::ios::binary | std::ios::trunc);
    if (!out) {
        std::cerr << "prnfwgen: cannot write " << positional[0] << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    SplitMix64 rng(*seed);
    uint64_t left = *size;
    if (header) {
        // Reserves the header's place, so that the data land at offset 16; SIZE 100 leaves 84
        // bytes of data.
        const std::array<uint8_t, prnsim::kImageHeaderSize> placeholder {};
        out.write(reinterpret_cast<const char*>(placeholder.data()), placeholder.size());
        left -= prnsim::kImageHeaderSize;
    }
    uint32_t crc = 0;
    std::vector<uint8_t> block(65536);
    while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        rng.fill(block.data(), n);
        // Passing the previous result back in makes this one CRC over all blocks.
        crc = prnsim::crc32(std::span<const uint8_t>(block.data(), n), crc);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        left -= n;
    }
    if (header) {
        const auto bytes = prnsim::encodeImageHeader({ static_cast<uint32_t>(*size), crc });
        out.seekp(0);
        out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    out.close();
    // Stream errors stick, so this one check after close covers every write above and the final
    // flush.
    if (!out) {
        std::cerr << "prnfwgen: writing " << positional[0] << " failed\n";
        return 1;
    }
    return 0;
}
