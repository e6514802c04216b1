// The only readers of prnflash.cfg. Values are stored plainly or in the
// program's own encoded form (a check prefix and a Base64-style body over a
// private alphabet), as the file's [General] Encoding flag says. Every reader
// of a section other than that flag takes a ConfigSource.
#pragma once

#include "platform/Profile.h"

#include <QString>
#include <memory>

// The file as one operation sees it: its contents, read and parsed once when
// the source is made, and the Encoding flag its values are read under. Copies
// share the same immutable contents, so a source may go to another thread.
// Make one per operation (a start-up read, a readiness check, a package):
// a later operation takes a new one and sees the file as it is then.
class ConfigSource
{
public:
    ConfigSource() = default; // no file: every key reads as missing
    // Reads the file at `path` once; a missing or unreadable file reads as
    // one without keys.
    static ConfigSource read(int encoding, const QString& path);
    // The same contents, read under another Encoding flag.
    ConfigSource withEncoding(int encoding) const;

    int encoding() const { return m_encoding; }
    const platform::Profile& profile() const;

private:
    int m_encoding = 1;
    std::shared_ptr<const platform::Profile> m_profile;
};

// Plain mode (encoding 0): the profile integer rules. Encoded mode: the value
// is decoded, then read as a signed decimal number; the default when the key is
// missing, does not decode, or does not begin with a number.
int ReadConfigInt(const ConfigSource& source, const QString& section, const QString& key, int def);

// Fills `out` with at most `size` - 1 characters. Plain mode: returns the number
// of characters read. Encoded mode: returns the number of decoded bytes, or 0
// (and `out` = `def`) when the value does not decode.
int ReadConfigString(const ConfigSource& source, const QString& section, const QString& key,
                     const QString& def, QString& out, int size);

// The same for one key, reading the file at `path` for it.
int ReadConfigInt(int encoding, const QString& section, const QString& key, int def, const QString& path);
int ReadConfigString(int encoding, const QString& section, const QString& key, const QString& def,
                     QString& out, int size, const QString& path);

// Decodes one encoded value into at most `room` bytes; their number, or -1 on
// failure (wrong check prefix, more bytes than `room`, null argument). A group
// with '=' before a symbol ends the value there (0 bytes from that group).
int DecodeConfigValue(const char* encoded, unsigned char* out, int room);

// The inverse, used by tools/prncfg: the encoded text of `len` bytes (empty
// input gives "00"); an empty array for a negative length or null data.
QByteArray EncodeConfigValue(const unsigned char* data, int len);

// The 8-bit (UTF-8) form of a text, at most `maxBytes` bytes, never ending
// inside a character.
QByteArray Utf8Prefix(const QString& text, int maxBytes);
