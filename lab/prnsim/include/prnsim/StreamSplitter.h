// Takes the byte stream of one raw-port connection apart into files,
// trailers and sub-command bytes.
//
// A printer cannot know where an arbitrary file ends, so the boundaries come
// from the image header (ImageHeader.h):
//  - a stream (or the bytes after a trailer) that starts with "QFWIMG01" holds
//    a file of the header's length, then a 4-byte trailer; the bytes after the
//    trailer, up to the next "QFWIMG01" or the end of the stream, are the
//    file's sub-command bytes;
//  - any other stream is one file without header: everything up to the
//    stream's last 4 bytes, which are its trailer.
#pragma once

#include "prnsim/ImageHeader.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace prnsim {

// The 4 bytes after a file: another file follows, the package is complete,
// or the transfer was given up.
using Trailer = std::array<uint8_t, 4>;
constexpr Trailer kTrailerNext { 0xAA, 0x55, 0x55, 0xAA };
constexpr Trailer kTrailerLast { 0x00, 0x00, 0x00, 0x00 };
constexpr Trailer kTrailerCancel { 0xFF, 0xFF, 0xFF, 0xFF };

class SplitterSink
{
public:
    virtual ~SplitterSink() = default;
    virtual void beginFile() = 0;
    virtual void fileData(std::span<const uint8_t> bytes) = 0;
    // The file's bytes are complete; trailer is nullopt when the stream ended first.
    virtual void endFile(const std::optional<Trailer>& trailer) = 0;
    virtual void subcommand(std::span<const uint8_t> bytes) = 0;
    // No more sub-command bytes for the last file.
    virtual void endRecord() = 0;
    // A protocol error concerning the current (or last) file.
    virtual void protocolError(const std::string& what) = 0;
};

class StreamSplitter
{
public:
    explicit StreamSplitter(SplitterSink& sink)
        : m_sink(sink)
    {
    }
    void feed(std::span<const uint8_t> bytes);
    // The stream has ended.
    void finish();

private:
    enum class Phase { Start, InFile, InTrailer, AfterTrailer, Headerless, Done };

    void startHeadered(const ImageHeader& header);
    void dataOfHeadered(std::span<const uint8_t> bytes);

    SplitterSink& m_sink;
    Phase m_phase = Phase::Start;
    std::vector<uint8_t> m_pending; // header bytes, trailer bytes, or a possible magic prefix
    uint64_t m_remaining = 0; // bytes of the headered file still to come
    uint64_t m_fileLength = 0;
    uint32_t m_expectedCrc = 0;
    uint32_t m_crc = 0;
    bool m_inRecord = false;
    std::array<uint8_t, 4> m_tail {}; // headerless: the last bytes, held back as the trailer
    size_t m_tailUsed = 0;
};

} // namespace prnsim
