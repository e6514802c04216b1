/*
 * Reads and writes the BER elements that SNMP messages consist of: a tag, a length and content.
 * Reader steps through a buffer element by element; the append functions write lengths in their
 * shortest form. Integers and object identifiers are converted as bare content bytes, without tag
 * and length, so callers wrap them with element or appendElement. Malformed input yields false or
 * nullopt, not an exception.
 */
#include "prnsim/Ber.h"

namespace prnsim::ber {

// Works on a copy of the position and stores it only on success, so a failed read leaves the
// reader where it was. The content is a view into the reader's data and must not outlive it.
bool Reader::next(Element& out)
{
    size_t pos = m_pos;
    const size_t end = m_data.size();
    if (pos >= end)
        return false;
    const uint8_t tag = m_data[pos++];
    // Low bits all set announce a tag of several bytes, which is not supported.
    if ((tag & 0x1F) == 0x1F)
        return false;
    if (pos >= end)
        return false;
    size_t length = m_data[pos++];
    if (length & 0x80) {
        const size_t count = length & 0x7F;
        // A count of 0 is the indefinite length form, refused here. The comparison with end - pos
        // cannot overflow, as pos is at most end.
        if (count == 0 || count > 4 || count > end - pos)
            return false;
        length = 0;
        for (size_t i = 0; i < count; ++i)
            length = (length << 8) | m_data[pos++];
    }
    if (length > end - pos)
        return false;
    out.tag = tag;
    out.content = m_data.subspan(pos, length);
    m_pos = pos + length;
    return true;
}

bool Reader::next(uint8_t tag, Element& out)
{
    // On a wrong tag the position goes back, so the caller can try another tag; out has been
    // overwritten by then.
    const size_t saved = m_pos;
    if (!next(out))
        return false;
    if (out.tag != tag) {
        m_pos = saved;
        return false;
    }
    return true;
}

void appendLength(Bytes& out, size_t length)
{
    if (length < 0x80) {
        out.push_back(static_cast<uint8_t>(length));
        return;
    }
    // The digits are gathered lowest first and written in reverse: 300 becomes 82 01 2C.
    uint8_t digits[sizeof(size_t)] {};
    size_t n = 0;
    for (size_t v = length; v != 0; v >>= 8)
        digits[n++] = static_cast<uint8_t>(v & 0xFF);
    out.push_back(static_cast<uint8_t>(0x80 | n));
    while (n > 0)
        out.push_back(digits[--n]);
}

void appendElement(Bytes& out, uint8_t tag, std::span<const uint8_t> content)
{
    out.push_back(tag);
    appendLength(out, content.size());
    out.insert(out.end(), content.begin(), content.end());
}

Bytes element(uint8_t tag, std::span<const uint8_t> content)
{
    Bytes out;
    // One tag byte and up to five length bytes.
    out.reserve(content.size() + 6);
    appendElement(out, tag, content);
    return out;
}

Bytes encodeInteger(int64_t value)
{
    Bytes out;
    // Most significant byte first; drop leading bytes that only repeat the sign.
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(value) >> shift));
    // One byte always stays, and a sign byte stays where the next byte would flip the sign: 128 is
    // 00 80, -1 is FF and -129 is FF 7F.
    size_t skip = 0;
    while (
        skip + 1 < out.size()
        && ((out[skip] == 0x00 && !(out[skip + 1] & 0x80)) || (out[skip] == 0xFF && (out[skip + 1] & 0x80))))
        ++skip;
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(skip));
    return out;
}

std::optional<int64_t> decodeInteger(std::span<const uint8_t> content)
{
    if (content.empty() || content.size() > 8)
        return std::nullopt;
    // Starting with all ones extends the sign of short negative values: FF 7F gives -129.
    uint64_t v = (content[0] & 0x80) ? ~uint64_t { 0 } : 0;
    for (uint8_t b : content)
        v = (v << 8) | b;
    return static_cast<int64_t>(v);
}

std::optional<Bytes> encodeOid(std::string_view dotted)
{
    std::vector<uint32_t> arcs;
    size_t pos = 0;
    while (true) {
        const size_t dot = dotted.find('.', pos);
        const std::string_view part
            = dotted.substr(pos, dot == std::string_view::npos ? dotted.npos : dot - pos);
        // Ten digits are enough for 4294967295 and keep v far from overflowing 64 bits.
        if (part.empty() || part.size() > 10)
            return std::nullopt;
        uint64_t v = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return std::nullopt;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (v > 0xFFFFFFFFu)
            return std::nullopt;
        arcs.push_back(static_cast<uint32_t>(v));
        if (dot == std::string_view::npos)
            break;
        pos = dot + 1;
    }
    // The first two arcs share one number, 40 times the first plus the second, so below 2 the
    // second arc must stay under 40 to be told apart.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40))
        return std::nullopt;
    Bytes out;
    // Base 128, highest group first, with the top bit on all but the last byte. 2.999 starts with
    // 80 + 999 = 1079, written 88 37.
    auto put = [&out](uint64_t v) {
        uint8_t groups[10] {};
        size_t n = 0;
        do {
            groups[n++] = static_cast<uint8_t>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (n > 1)
            out.push_back(static_cast<uint8_t>(0x80 | groups[--n]));
        out.push_back(groups[0]);
    };
    put(uint64_t { arcs[0] } * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i)
        put(arcs[i]);
    return out;
}

std::optional<std::vector<uint32_t>> decodeOid(std::span<const uint8_t> content)
{
    // A top bit on the last byte would mean an arc that never ends.
    if (content.empty() || (content.back() & 0x80))
        return std::nullopt;
    std::vector<uint32_t> arcs;
    uint64_t v = 0;
    for (uint8_t b : content) {
        v = (v << 7) | (b & 0x7F);
        // The 80 leaves room for the first number, which may be 80 plus a full 32-bit arc.
        // Checking at every byte also keeps the shift from overflowing.
        if (v > 0xFFFFFFFFull + 80)
            return std::nullopt;
        if (b & 0x80)
            continue;
        if (arcs.empty()) {
            // Undoes the joining of the first two arcs: 43 gives 1 and 3, 1079 gives 2 and 999.
            const uint32_t first = v < 40 ? 0 : v < 80 ? 1 : 2;
            arcs.push_back(first);
            v -= uint64_t { first } * 40;
        }
        if (v > 0xFFFFFFFFu)
            return std::nullopt;
        arcs.push_back(static_cast<uint32_t>(v));
        v = 0;
    }
    return arcs;
}

std::string oidText(std::span<const uint8_t> content)
{
    const auto arcs = decodeOid(content);
    if (!arcs)
        return "?";
    std::string out;
    for (uint32_t a : *arcs) {
        if (!out.empty())
            out += '.';
        out += std::to_string(a);
    }
    return out;
}

} // namespace prnsim::ber
