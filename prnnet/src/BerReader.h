// A bounds-checked cursor over a BER message. Every fetch returns whether it
// succeeded and never reads past the end; on failure the cursor is unchanged.
#pragma once

#include <cstddef>

namespace prnnet {

class BerReader
{
public:
    BerReader(const unsigned char* data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }

    std::size_t position() const { return m_pos; }
    std::size_t remaining() const { return m_size - m_pos; }

    bool readByte(unsigned char& out)
    {
        if (remaining() < 1)
            return false;
        out = m_data[m_pos++];
        return true;
    }

    // Definite-form length; the content it announces must fit in what is left.
    bool readLength(std::size_t& out)
    {
        const std::size_t start = m_pos;
        if (!readLengthUnchecked(out) || out > remaining()) {
            m_pos = start;
            return false;
        }
        return true;
    }

    // Any tag and its length.
    bool readHeader(unsigned char& tag, std::size_t& length)
    {
        const std::size_t start = m_pos;
        if (!readByte(tag) || !readLength(length)) {
            m_pos = start;
            return false;
        }
        return true;
    }

    // A header whose tag must be `expected`.
    bool expectHeader(unsigned char expected, std::size_t& length)
    {
        const std::size_t start = m_pos;
        unsigned char tag = 0;
        if (!readHeader(tag, length) || tag != expected) {
            m_pos = start;
            return false;
        }
        return true;
    }

    // `count` content bytes; `out` points into the message.
    bool take(std::size_t count, const unsigned char*& out)
    {
        if (count > remaining())
            return false;
        out = m_data + m_pos;
        m_pos += count;
        return true;
    }

private:
    bool readLengthUnchecked(std::size_t& out)
    {
        unsigned char first = 0;
        if (!readByte(first))
            return false;
        if (first < 0x80) {
            out = first;
            return true;
        }
        // Long form: the low bits count the length bytes that follow (0x80
        // alone gives 0). More than four cannot describe a datagram.
        const std::size_t count = first & 0x7Fu;
        if (count > 4 || count > remaining())
            return false;
        std::size_t value = 0;
        for (std::size_t i = 0; i < count; ++i)
            value = (value << 8) | m_data[m_pos++];
        out = value;
        return true;
    }

    const unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

} // namespace prnnet
