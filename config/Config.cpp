/*
 * Reads single settings from a parsed profile, either as plain text or through a checked,
 * Base64-like encoding, and can produce that encoding too. A ConfigSource pairs shared, immutable
 * contents with the flag that selects the form. ReadConfigInt() in encoded mode goes through
 * ReadConfigString(), which cuts the raw text to its buffer size, decodes it and cuts the result
 * again. Encoder and decoder must agree on the alphabet, the padding and the check prefix, or
 * stored values stop being readable.
 */
#include "config/Config.h"

#include "config/ConfigAlphabet.h"
#include "platform/Profile.h"
#include "platform/TextScan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Room of the encoded reader's buffers: the raw value as read, and the decoded
// bytes (one more for the closing zero byte, so 256 decoded bytes still fit).
constexpr int kWorkChars = 512;
constexpr int kDecodeRoom = 256;
constexpr int kIntTextChars = 256;
// Kept apart from the -1 that valueOf() gives for a byte to be skipped; real symbols are 0 to 63.
constexpr int kPad = -2;

// At most `size` - 1 UTF-16 units, as a fixed buffer with its closing zero would
// hold; a surrogate pair is never split.
QString cutToBuffer(const QString& text, int size)
{
    if (size <= 1)
        return {};
    if (text.size() < size)
        return text;
    // If the last unit kept is a high surrogate, its partner has just been cut off, so it goes
    // too: "a" plus one emoji is three units, and with `size` 3 only "a" is left.
    qsizetype n = size - 1;
    if (text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n);
}

// The UTF-8 form, at most `room` - 1 bytes, never ending inside a character.
QByteArray toEightBit(const QString& text, int room)
{
    return Utf8Prefix(text, room - 1);
}

// Four symbol values (kPad for '=') to up to three bytes; the byte count.
int decodeGroup(const int (&symbols)[4], unsigned char (&bytes)[3])
{
    // Scanned from the end, each trailing '=' takes one byte away: none leaves 3, one leaves 2,
    // two leave 1.
    int count = 3;
    bool onlyPadSoFar = true;
    for (int i = 3; i >= 0; --i) {
        if (symbols[i] != kPad) {
            onlyPadSoFar = false;
        } else if (onlyPadSoFar) {
            --count;
        } else {
            return 0; // '=' before a symbol: the group is void
        }
    }
    unsigned bits = 0;
    for (int s : symbols)
        bits = (bits << 6) | static_cast<unsigned>(s == kPad ? 0 : s);
    bytes[0] = static_cast<unsigned char>(bits >> 16);
    bytes[1] = static_cast<unsigned char>(bits >> 8);
    bytes[2] = static_cast<unsigned char>(bits);
    // Four '=' bring the count to -1, which is returned as 0 and ends the value.
    return count < 0 ? 0 : count;
}

// Always two upper-case digits, 10 giving "0A"; the decoder compares characters, so a lower-case
// prefix is refused.
void formatCheck(unsigned value, char (&out)[3])
{
    std::snprintf(out, sizeof out, "%02X", value & 0xFFu);
}

} // namespace

int DecodeConfigValue(const char* encoded, unsigned char* out, int room)
{
    if (!encoded || room < 0 || (!out && room > 0))
        return -1;
    const std::size_t len = std::strlen(encoded);
    if (len < 2)
        return -1;

    // The check covers everything after the prefix, including '=' and bytes the decoding loop
    // skips. "00" is therefore a valid value of no bytes.
    unsigned check = 0;
    for (std::size_t i = 2; i < len; ++i)
        check ^= static_cast<unsigned char>(encoded[i]);
    char expected[3];
    formatCheck(check, expected);
    if (encoded[0] != expected[0] || encoded[1] != expected[1])
        return -1;

    // The body is followed by "====" so that a group can always be completed;
    // they are read in place rather than appended to a copy.
    const std::size_t end = len + 4;
    std::size_t pos = 2;
    int total = 0;
    // Starts at 3 to enter the loop; any group giving fewer bytes ends the value. After a body of
    // full groups, the four added '=' form that last group, with 0 bytes.
    int count = 3;
    while (count == 3) {
        int symbols[4];
        int got = 0;
        while (got < 4 && pos < end) {
            const unsigned char c = pos < len ? static_cast<unsigned char>(encoded[pos]) : '=';
            ++pos;
            if (c == '=') {
                symbols[got++] = kPad;
            } else if (const int v = config_alphabet::valueOf(c); v >= 0) {
                symbols[got++] = v;
            }
        }
        if (got < 4)
            break;
        unsigned char bytes[3];
        count = decodeGroup(symbols, bytes);
        // Tested before the copy, so `out` is never overrun, but earlier groups may already be in
        // it when -1 is returned.
        if (count > room - total)
            return -1;
        std::memcpy(out + total, bytes, static_cast<std::size_t>(count));
        total += count;
    }
    return total;
}

QByteArray EncodeConfigValue(const unsigned char* data, int len)
{
    if (len < 0 || (!data && len > 0))
        return {};
    QByteArray body;
    body.reserve(static_cast<qsizetype>(len + 2) / 3 * 4);
    for (int i = 0; i < len; i += 3) {
        const int n = len - i < 3 ? len - i : 3;
        unsigned bits = static_cast<unsigned>(data[i]) << 16;
        if (n > 1)
            bits |= static_cast<unsigned>(data[i + 1]) << 8;
        if (n > 2)
            bits |= data[i + 2];
        // n bytes need n + 1 symbols and '=' fills the rest: one byte gives two symbols and "==",
        // two give three and "=".
        for (int s = 0; s < 4; ++s)
            body.append(s <= n ? config_alphabet::kSymbols[(bits >> (18 - 6 * s)) & 0x3F] : '=');
    }
    // Taken over the finished body, '=' included, just as DecodeConfigValue() computes it.
    unsigned check = 0;
    for (char c : body)
        check ^= static_cast<unsigned char>(c);
    char prefix[3];
    formatCheck(check, prefix);
    return QByteArray(prefix, 2) + body;
}

ConfigSource ConfigSource::read(int encoding, const QString& path)
{
    ConfigSource source;
    source.m_encoding = encoding;
    source.m_profile = std::make_shared<const platform::Profile>(platform::Profile::read(path.toStdString()));
    return source;
}

ConfigSource ConfigSource::withEncoding(int encoding) const
{
    // The copy shares the parsed profile, so changing the flag does not read the file again.
    ConfigSource source = *this;
    source.m_encoding = encoding;
    return source;
}

const platform::Profile& ConfigSource::profile() const
{
    // Stands in for a source without a file, so callers need no null check.
    static const platform::Profile kEmpty;
    return m_profile ? *m_profile : kEmpty;
}

int ReadConfigString(const ConfigSource& source, const QString& section, const QString& key,
                     const QString& def, QString& out, int size)
{
    const std::string raw
        = source.profile().stringValue(section.toStdString(), key.toStdString(), def.toStdString());
    if (source.encoding() == 0) {
        out = cutToBuffer(QString::fromStdString(raw), size);
        return static_cast<int>(out.size());
    }

    // A missing key yields the default text, which is then decoded like a value.
    const QByteArray work = toEightBit(cutToBuffer(QString::fromStdString(raw), kWorkChars), kWorkChars);
    unsigned char decoded[kDecodeRoom + 1];
    const int n = DecodeConfigValue(work.constData(), decoded, kDecodeRoom);
    // The 0 returned here does not mean that `out` is empty: it holds the default.
    if (n < 0) {
        out = cutToBuffer(def, size);
        return 0;
    }
    decoded[n] = 0;
    const char* text = reinterpret_cast<const char*>(decoded);
    // The text ends at the first zero byte, and may be cut to `size`, while the returned n still
    // counts all decoded bytes.
    out = cutToBuffer(QString::fromUtf8(text, static_cast<qsizetype>(std::strlen(text))), size);
    return n;
}

int ReadConfigInt(const ConfigSource& source, const QString& section, const QString& key, int def)
{
    if (source.encoding() == 0)
        return source.profile().intValue(section.toStdString(), key.toStdString(), def);

    QString text;
    // The empty default does not decode, so a missing key returns 0. The second test catches a
    // value whose first decoded byte is zero: its count is above 0 but its text is empty.
    if (ReadConfigString(source, section, key, QString(), text, kIntTextChars) == 0 || text.isEmpty())
        return def;
    const std::u16string_view view(reinterpret_cast<const char16_t*>(text.utf16()),
                                   static_cast<std::size_t>(text.size()));
    return textscan::scanDecimal(view).value_or(def);
}

int ReadConfigString(int encoding, const QString& section, const QString& key, const QString& def,
                     QString& out, int size, const QString& path)
{
    // Parses the whole file for one key; to read several keys, make one ConfigSource and pass it
    // to each call.
    return ReadConfigString(ConfigSource::read(encoding, path), section, key, def, out, size);
}

int ReadConfigInt(int encoding, const QString& section, const QString& key, int def, const QString& path)
{
    return ReadConfigInt(ConfigSource::read(encoding, path), section, key, def);
}

QByteArray Utf8Prefix(const QString& text, int maxBytes)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.size() <= maxBytes)
        return bytes;
    qsizetype n = std::max(maxBytes, 0);
    // Position n is the first byte to be dropped. While it is a continuation byte, the cut lies
    // inside a character and moves back: "aé" is 61 C3 A9, and with a limit of 2 the cut moves
    // from A9 to C3, leaving "a".
    while (n > 0 && (static_cast<unsigned char>(bytes.at(n)) & 0xC0) == 0x80)
        --n;
    bytes.truncate(n);
    return bytes;
}
