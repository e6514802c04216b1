// The small part of BER (X.690) that SNMPv1 needs: a reader whose every fetch
// is checked against the end of its buffer, and helpers that write elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace prnsim::ber {

constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;
constexpr uint8_t kObjectId = 0x06;
constexpr uint8_t kSequence = 0x30;

using Bytes = std::vector<uint8_t>;

struct Element
{
    uint8_t tag = 0;
    std::span<const uint8_t> content;
};

class Reader
{
public:
    explicit Reader(std::span<const uint8_t> data)
        : m_data(data)
    {
    }

    // Reads the next element. False, with the position unchanged, when the
    // tag needs more than one byte, the length is indefinite or longer than
    // four bytes, or the content reaches past the end of the buffer.
    bool next(Element& out);
    // next() that also requires the given tag.
    bool next(uint8_t tag, Element& out);

    bool atEnd() const { return m_pos == m_data.size(); }
    size_t position() const { return m_pos; }

private:
    std::span<const uint8_t> m_data;
    size_t m_pos = 0;
};

inline std::span<const uint8_t> bytesView(std::string_view s)
{
    return { reinterpret_cast<const uint8_t*>(s.data()), s.size() };
}

void appendLength(Bytes& out, size_t length);
void appendElement(Bytes& out, uint8_t tag, std::span<const uint8_t> content);
Bytes element(uint8_t tag, std::span<const uint8_t> content);

// Content bytes of an INTEGER in its shortest two's-complement form.
Bytes encodeInteger(int64_t value);
// Value of INTEGER content of 1 to 8 bytes; nullopt otherwise.
std::optional<int64_t> decodeInteger(std::span<const uint8_t> content);

// Content bytes of the OBJECT IDENTIFIER in dotted text ("1.3.6.1.2.1.1.5.0").
// nullopt for anything but two or more decimal arcs of at most 32 bits with
// the first arc 0, 1 or 2 (and below 40 after 0 or 1).
std::optional<Bytes> encodeOid(std::string_view dotted);
// Arcs of OBJECT IDENTIFIER content; nullopt when it is empty, ends inside a
// subidentifier, or an arc needs more than 32 bits.
std::optional<std::vector<uint32_t>> decodeOid(std::span<const uint8_t> content);
std::string oidText(std::span<const uint8_t> content);

} // namespace prnsim::ber
