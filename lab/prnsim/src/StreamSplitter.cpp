/*
 * Takes apart a byte stream that arrives in pieces of any size and reports files, trailers,
 * subcommands and protocol errors to m_sink. feed() is a state machine on m_phase: an image with a
 * header runs through InFile, InTrailer and AfterTrailer, where a further magic leads back to
 * Start, while a stream without a usable header stays Headerless until it ends. m_pending carries
 * bytes that cannot be judged yet from one call to the next. finish() must follow the last feed(),
 * since it settles what is still held back and closes the open record.
 */
#include "prnsim/StreamSplitter.h"

#include "prnsim/Digest.h"

#include <algorithm>
#include <cstring>

namespace prnsim {

namespace {

std::span<const uint8_t> magicBytes()
{
    return { reinterpret_cast<const uint8_t*>(kImageMagic.data()), kImageMagic.size() };
}

// Length of the longest end of `bytes` that is a proper beginning of the magic.
size_t magicPrefixAtEnd(std::span<const uint8_t> bytes)
{
    const auto magic = magicBytes();
    // Starts one byte short of the whole magic, as the caller has already searched for complete
    // ones, and tries the longest first: settling for a shorter match would release the opening
    // bytes of a magic that is still arriving.
    for (size_t n = std::min(bytes.size(), magic.size() - 1); n > 0; --n) {
        if (std::equal(bytes.end() - static_cast<std::ptrdiff_t>(n), bytes.end(), magic.begin()))
            return n;
    }
    return 0;
}

} // namespace

void StreamSplitter::startHeadered(const ImageHeader& header)
{
    m_sink.beginFile();
    m_inRecord = true;
    m_sink.fileData(m_pending);
    m_fileLength = header.totalLength;
    // Needs a total length of at least kImageHeaderSize, or the unsigned difference would wrap
    // round to a huge count.
    m_remaining = header.totalLength - kImageHeaderSize;
    m_expectedCrc = header.crc;
    m_crc = 0;
    m_pending.clear();
    m_phase = Phase::InFile;
    // An image that is all header has no data to wait for; the empty call checks its CRC and moves
    // on to InTrailer at once, so that finish() does not report the image as cut short.
    if (m_remaining == 0)
        dataOfHeadered({});
}

void StreamSplitter::dataOfHeadered(std::span<const uint8_t> bytes)
{
    if (!bytes.empty()) {
        m_sink.fileData(bytes);
        m_crc = crc32(bytes, m_crc);
        m_remaining -= bytes.size();
    }
    if (m_remaining == 0) {
        // The CRC covers what follows the header. A mismatch is only reported: the data is already
        // with the sink, and the trailer is read as usual.
        if (m_crc != m_expectedCrc)
            m_sink.protocolError("image CRC-32 is "
                                 + toHex(std::array<uint8_t, 4> { static_cast<uint8_t>(m_crc >> 24),
                                                                  static_cast<uint8_t>(m_crc >> 16),
                                                                  static_cast<uint8_t>(m_crc >> 8),
                                                                  static_cast<uint8_t>(m_crc) },
                                         true)
                                 + ", the header says "
                                 + toHex(std::array<uint8_t, 4> { static_cast<uint8_t>(m_expectedCrc >> 24),
                                                                  static_cast<uint8_t>(m_expectedCrc >> 16),
                                                                  static_cast<uint8_t>(m_expectedCrc >> 8),
                                                                  static_cast<uint8_t>(m_expectedCrc) },
                                         true));
        m_phase = Phase::InTrailer;
    }
}

void StreamSplitter::feed(std::span<const uint8_t> bytes)
{
    std::vector<uint8_t> carried; // bytes handed back to the start of a new file
    while (!bytes.empty()) {
        switch (m_phase) {
        case Phase::Done:
            return;
        case Phase::Start: {
            const size_t take = std::min(bytes.size(), kImageHeaderSize - m_pending.size());
            m_pending.insert(m_pending.end(), bytes.begin(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            // Compares only as much of the magic as has arrived, so a wrong first byte is settled
            // at once, while a matching start waits for the full header.
            const size_t compare = std::min(m_pending.size(), kImageMagic.size());
            const bool magicSoFar
                = std::equal(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(compare),
                             magicBytes().begin());
            const bool complete = m_pending.size() == kImageHeaderSize;
            const auto header = magicSoFar && complete ? decodeImageHeader(m_pending) : std::nullopt;
            if (header) {
                startHeadered(*header);
            } else if (!magicSoFar || complete) {
                // No usable header: the rest of the stream is one file.
                m_sink.beginFile();
                m_inRecord = true;
                if (magicSoFar)
                    m_sink.protocolError("image header gives a length below "
                                         + std::to_string(kImageHeaderSize)
                                         + "; taken as a file without header");
                m_phase = Phase::Headerless;
                std::vector<uint8_t> head;
                head.swap(m_pending);
                // The phase is already Headerless, so this nested call handles the held bytes that
                // way, ahead of the rest of the piece.
                feed(head);
            }
            break;
        }
        case Phase::InFile: {
            const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes.size(), m_remaining));
            dataOfHeadered(bytes.first(take));
            bytes = bytes.subspan(take);
            break;
        }
        case Phase::InTrailer: {
            // startHeadered() left m_pending empty, and the trailer may come in pieces: 3 bytes
            // and then 5 take 3 and 1, leaving 4 for AfterTrailer.
            const size_t take = std::min(bytes.size(), 4 - m_pending.size());
            m_pending.insert(m_pending.end(), bytes.begin(),
                             bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            if (m_pending.size() == 4) {
                Trailer trailer {};
                std::copy(m_pending.begin(), m_pending.end(), trailer.begin());
                m_pending.clear();
                m_phase = Phase::AfterTrailer;
                m_sink.endFile(trailer);
            }
            break;
        }
        case Phase::AfterTrailer: {
            std::vector<uint8_t> all;
            all.swap(m_pending);
            // Joined with the held-back bytes, a magic split between two calls becomes whole and
            // can be found.
            all.insert(all.end(), bytes.begin(), bytes.end());
            bytes = {};
            const auto magic = magicBytes();
            const auto found = std::search(all.begin(), all.end(), magic.begin(), magic.end());
            if (found != all.end()) {
                const auto before = static_cast<size_t>(found - all.begin());
                if (before > 0)
                    m_sink.subcommand(std::span<const uint8_t>(all).first(before));
                // The record stays open until here, as subcommands after the trailer still belong
                // to it; the new file opens its own.
                m_sink.endRecord();
                m_inRecord = false;
                m_phase = Phase::Start;
                carried.assign(found, all.end());
                // The view must be on `carried`, because `all` ends with this case while the loop
                // reads on.
                bytes = carried;
            } else {
                const size_t keep = magicPrefixAtEnd(all);
                if (all.size() > keep)
                    m_sink.subcommand(std::span<const uint8_t>(all).first(all.size() - keep));
                m_pending.assign(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
            }
            break;
        }
        case Phase::Headerless: {
            // Everything but the last 4 bytes of the stream is file data.
            if (bytes.size() >= 4) {
                if (m_tailUsed > 0)
                    m_sink.fileData(std::span<const uint8_t>(m_tail).first(m_tailUsed));
                m_sink.fileData(bytes.first(bytes.size() - 4));
                std::copy(bytes.end() - 4, bytes.end(), m_tail.begin());
                m_tailUsed = 4;
            } else {
                // Fewer than 4 new bytes join at most 4 held ones, so 8 places suffice. With 4
                // held and 3 new, the oldest 3 go out as file data and 4 stay; with 2 held and 1
                // new, nothing goes out and 3 stay.
                std::array<uint8_t, 8> joined {};
                std::copy(m_tail.begin(), m_tail.begin() + static_cast<std::ptrdiff_t>(m_tailUsed),
                          joined.begin());
                std::copy(bytes.begin(), bytes.end(),
                          joined.begin() + static_cast<std::ptrdiff_t>(m_tailUsed));
                const size_t total = m_tailUsed + bytes.size();
                const size_t out = total > 4 ? total - 4 : 0;
                if (out > 0)
                    m_sink.fileData(std::span<const uint8_t>(joined).first(out));
                m_tailUsed = total - out;
                std::copy(joined.begin() + static_cast<std::ptrdiff_t>(out),
                          joined.begin() + static_cast<std::ptrdiff_t>(total), m_tail.begin());
            }
            bytes = {};
            break;
        }
        }
    }
}

void StreamSplitter::finish()
{
    switch (m_phase) {
    case Phase::Done:
        return;
    case Phase::Start:
        if (!m_pending.empty()) {
            // A stream too short for a header is a file without one.
            m_sink.beginFile();
            m_inRecord = true;
            m_phase = Phase::Headerless;
            std::vector<uint8_t> head;
            head.swap(m_pending);
            feed(head);
            // The second pass runs the Headerless case, which closes the file and the record and
            // ends in Done.
            finish();
            return;
        }
        break;
    case Phase::InFile:
        m_sink.protocolError("stream ended after " + std::to_string(m_fileLength - m_remaining) + " of "
                             + std::to_string(m_fileLength) + " bytes of the image");
        m_sink.endFile(std::nullopt);
        break;
    case Phase::InTrailer:
        m_sink.protocolError("stream ended inside the trailer");
        m_sink.endFile(std::nullopt);
        break;
    case Phase::AfterTrailer:
        if (!m_pending.empty())
            m_sink.subcommand(m_pending);
        break;
    case Phase::Headerless:
        // Four held bytes are the trailer: a headerless stream of 10 bytes has 6 of data and 4 of
        // trailer. Fewer means the whole stream was that short, and they go out as data.
        if (m_tailUsed == 4) {
            m_sink.endFile(m_tail);
        } else {
            m_sink.protocolError("stream of " + std::to_string(m_tailUsed) + " bytes ended before a trailer");
            m_sink.fileData(std::span<const uint8_t>(m_tail).first(m_tailUsed));
            m_sink.endFile(std::nullopt);
        }
        break;
    }
    // Nothing was opened for an empty stream, so it yields no record.
    if (m_inRecord)
        m_sink.endRecord();
    m_inRecord = false;
    m_pending.clear();
    m_phase = Phase::Done;
}

} // namespace prnsim
