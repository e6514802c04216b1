// prncfg: writes prnflash.cfg in the encoded form the program reads when
// [General] Encoding is not 0, and turns such a file back into plain text.
//
//   prncfg encode PLAIN-IN ENCODED-OUT
//   prncfg decode ENCODED-IN PLAIN-OUT
//   prncfg sha256 CFG-IN CFG-OUT
//   prncfg --help | --version
//
// encode/decode: every value of every section is converted except [General]
// Encoding, which stays plain and is set to 1 or 0. Comments, blank lines,
// section headers and lines without '=' are copied unchanged. Nothing is
// written when a value cannot be converted.
//
// sha256: sets the SHA256 key of each [Fw<n>] to the digest of its FileName,
// and in an "MCUFW" entry SHA256_<code> beside each FileName_<code>, for the
// files beside CFG-IN, written plainly or encoded as the file's Encoding says.
// Every other line stays as it is.
#include "config/Config.h"
#include "transfer/FirmwarePackage.h"
#include "transfer/PackageCheck.h"

#include <QFileInfo>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <platform/CommandLine.h>
#include <platform/Profile.h>
#include <platform/TextScan.h>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

// What one decoded value can hold: the readers decode into 256 bytes and take
// at most 511 bytes of encoded text.
constexpr int kMaxPlainBytes = 256;
// The limit counts the bytes of the parsed value alone, without key and '='. convertValue compares
// with '>', so 511 bytes pass and 512 are refused.
constexpr std::size_t kMaxEncodedBytes = 511;

// main sends Encode and Decode to Converter and Digest to DigestWriter. Converter treats whatever
// is not Encode as Decode, so it must not be given Digest.
enum class Mode { Encode, Decode, Digest };

// A text the profile reader gives back unchanged.
std::string writerValue(const std::string& plain)
{
    // The quotes go around the text as it stands; nothing inside is escaped. Decoding uses this
    // for its plain output, while encoded text is written without quotes.
    return platform::profileValueNeedsQuotes(plain) ? '"' + plain + '"' : plain;
}

// The flag as the program reads it (the profile integer rule).
bool nonZeroNumber(std::string_view v)
{
    // Where scanDecimal yields no number the flag counts as 0. Such a file is taken for plain:
    // encode accepts it and decode refuses it.
    return textscan::scanDecimal(v).value_or(0) != 0;
}

// text and end put together give back the exact bytes of the line, so a file with mixed line ends
// keeps each of them.
struct Line
{
    std::string text; // without the line end
    std::string end; // "\n", "\r\n" or "" for an unterminated last line
};

// Joining text and end of all lines in order rebuilds the input. "a\r\nb" gives {"a", "\r\n"} and
// {"b", ""}; empty input gives no lines, and a final "\n" does not produce an extra empty line.
std::vector<Line> splitLines(const std::string& data)
{
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t nl = data.find('\n', pos);
        Line line;
        if (nl == std::string::npos) {
            line.text = data.substr(pos);
            pos = data.size();
        } else {
            line.text = data.substr(pos, nl - pos);
            line.end = "\n";
            pos = nl + 1;
        }
        // One '\r' moves from the text to the front of the end, so "\n" becomes "\r\n" and the
        // parser does not see the '\r' as part of a value. Just one is taken: "a\r\r\n" keeps
        // "a\r" as its text.
        if (!line.text.empty() && line.text.back() == '\r') {
            line.text.pop_back();
            line.end.insert(0, "\r");
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Good for one run() per object: run() cuts the byte order mark out of m_input, and m_failed is
// not reset.
class Converter
{
public:
    Converter(Mode mode, std::string input)
        : m_mode(mode)
        , m_input(std::move(input))
    {
    }

    // The converted file, or nullopt after the reasons went to stderr.
    std::optional<std::string> run();

private:
    bool convertValue(const Line& line, std::size_t lineNo, std::string_view section,
                      const platform::ProfileLine& setting, std::string& out);
    void fail(std::size_t lineNo, std::string_view section, std::string_view key, const std::string& why);

    Mode m_mode;
    std::string m_input;
    bool m_failed = false;
};

// Sets m_failed but does not stop the run, so that one call of the program reports every value
// that cannot be converted. The key and section are views without a closing zero, hence the "%.*s"
// with an explicit length.
void Converter::fail(std::size_t lineNo, std::string_view section, std::string_view key,
                     const std::string& why)
{
    std::fprintf(stderr, "prncfg: line %zu: [%.*s] %.*s: %s\n", lineNo, static_cast<int>(section.size()),
                 section.data(), static_cast<int>(key.size()), key.data(), why.c_str());
    m_failed = true;
}

// Builds the new line from everything up to and including '=' plus the converted value, so the key
// keeps its spelling. For "Name=abc" equals is 4 and the prefix is "Name=". On failure `out` is
// left untouched and the reason has gone through fail().
bool Converter::convertValue(const Line& line, std::size_t lineNo, std::string_view section,
                             const platform::ProfileLine& setting, std::string& out)
{
    const std::string_view key = setting.name;
    const std::string_view value = setting.value;
    const std::string prefix = line.text.substr(0, setting.equals + 1);

    if (m_mode == Mode::Encode) {
        // Checked before encoding, because a longer value could not be decoded again into the
        // buffer of kMaxPlainBytes. It also keeps the cast to int below in range.
        if (value.size() > static_cast<std::size_t>(kMaxPlainBytes)) {
            fail(lineNo, section, key,
                 "value of " + std::to_string(value.size()) + " bytes; an encoded value holds at most "
                     + std::to_string(kMaxPlainBytes));
            return false;
        }
        const QByteArray encoded = EncodeConfigValue(reinterpret_cast<const unsigned char*>(value.data()),
                                                     static_cast<int>(value.size()));
        out = prefix + encoded.toStdString();
        return true;
    }

    if (value.size() > kMaxEncodedBytes) {
        fail(lineNo, section, key,
             "encoded value longer than " + std::to_string(kMaxEncodedBytes) + " bytes");
        return false;
    }
    // DecodeConfigValue gets no length for its input, so the view is copied into a string that
    // ends with a zero.
    const std::string encoded(value);
    unsigned char decoded[kMaxPlainBytes];
    const int n = DecodeConfigValue(encoded.c_str(), decoded, kMaxPlainBytes);
    // A negative count means failure; 0 is a valid result and gives an empty value.
    if (n < 0) {
        fail(lineNo, section, key, "value does not decode (wrong check digits or too long)");
        return false;
    }
    std::string plain(reinterpret_cast<const char*>(decoded), static_cast<std::size_t>(n));
    // The explicit length 3 is needed because the set starts with a zero byte; taken as a C string
    // it would be empty. A line break written out plainly would split the setting into two lines,
    // so the value is refused instead.
    if (plain.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
        fail(lineNo, section, key, "decoded value holds a zero byte or a line break");
        return false;
    }
    out = prefix + writerValue(plain);
    return true;
}

// Works in two passes: each line is converted into the entry of `out` with the same index, then
// the entries are joined with their original line ends. The result is built after the last line
// has been converted, so a single bad value means no output at all.
std::optional<std::string> Converter::run()
{
    std::string bom;
    // The byte order mark is taken off so that the first line parses like the others, and goes
    // back in front of the result. Input shorter than three bytes just compares unequal.
    if (m_input.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        bom = m_input.substr(0, 3);
        m_input.erase(0, 3);
    }
    const std::vector<Line> lines = splitLines(m_input);
    const char* flag = m_mode == Mode::Encode ? "1" : "0";

    std::vector<std::string> out(lines.size());
    std::string section; // lines above the first header belong to the section without a name
    // Where the flag goes when the first [General] has none: after its header.
    std::optional<std::size_t> firstGeneral;
    bool firstGeneralHasFlag = false;
    // Counts [General] headers: 1 while in the first such section, more in a repeated one. It
    // stays 1 in the sections that follow, so it has a meaning only together with a check of
    // `section`.
    int generalSeen = 0;

    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Line& line = lines[i];
        const std::size_t lineNo = i + 1;
        out[i] = line.text;
        const platform::ProfileLine parsed = platform::parseProfileLine(line.text);
        if (parsed.kind == platform::ProfileLine::Kind::Ignored)
            continue; // comments, blank lines and lines the reader skips stay as they are
        if (parsed.kind == platform::ProfileLine::Kind::Section) {
            section = std::string(parsed.name);
            // The counter goes up for [General] headers alone, since && skips it for other names;
            // firstGeneral therefore stays at the first one.
            if (textscan::equalsNoCase(section, "General") && ++generalSeen == 1)
                firstGeneral = i;
            continue;
        }
        const std::size_t eq = parsed.equals;
        const std::string_view key = parsed.name;
        if (textscan::equalsNoCase(section, "General") && textscan::equalsNoCase(key, "Encoding")) {
            const bool encoded = nonZeroNumber(parsed.value);
            // The first flag in the first [General] decides whether the file is already in the
            // wanted form. Encode on "Encoding=1" compares true with true and fails; decode on
            // "Encoding=0" compares false with false and fails as well. Later flags are not
            // checked but get the new value too, and a file without a flag is refused by neither
            // command.
            if (generalSeen == 1 && !firstGeneralHasFlag && encoded == (m_mode == Mode::Encode)) {
                fail(lineNo, section, key,
                     m_mode == Mode::Encode ? "the file is encoded already" : "the file is plain already");
            }
            if (generalSeen == 1)
                firstGeneralHasFlag = true;
            out[i] = line.text.substr(0, eq + 1) + flag;
            continue;
        }
        // The return value can be ignored: a failure is kept in m_failed, and the loop goes on to
        // find further bad values.
        convertValue(line, lineNo, section, parsed, out[i]);
    }
    if (m_failed)
        return std::nullopt;

    // Added lines take the line end of the first line, so a "\r\n" file stays one. "\n" serves for
    // an empty file or a single unterminated line.
    const std::string nl = lines.empty() || lines.front().end.empty() ? std::string("\n") : lines.front().end;
    std::string result = bom;
    if (!firstGeneral)
        result += "[General]" + nl + "Encoding=" + flag + nl;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        result += out[i];
        // The flag goes between the header and the header's own line end: "[General]\r\n" becomes
        // "[General]\r\nEncoding=1\r\n". If the header is an unterminated last line, nl separates
        // the two and the file still ends without a line end.
        if (firstGeneral && *firstGeneral == i && !firstGeneralHasFlag)
            result += (lines[i].end.empty() ? nl : lines[i].end) + "Encoding=" + flag;
        result += lines[i].end;
    }
    return result;
}

// The digest keys one [Fw<n>] section is to hold: key name and value as the
// reader will give it back (lower-case hexadecimal).
struct DigestKey
{
    std::string key;
    // Already in the form that goes into the file: addDigest passes the digest through stored(),
    // which encodes it for an encoded file.
    std::string value;
    // Set once the key is in the output. It keeps a repeated key line in the section from being
    // replaced too, and tells flush which keys still have to be added.
    bool written = false;
};

// Sets the SHA256 keys of a package's prnflash.cfg (read from `cfgPath`, whose
// text is `input`), leaving every other line as it is.
class DigestWriter
{
public:
    DigestWriter(std::string cfgPath, std::string input)
        : m_cfgPath(std::move(cfgPath))
        , m_input(std::move(input))
    {
    }
    // Returns nullopt after a message on stderr. Call it once per object, as m_keys is filled and
    // m_input shortened on the way.
    std::optional<std::string> run();

private:
    bool collect(const ConfigSource& cfg, const QString& dir, int fwCount);
    bool addDigest(int n, const QString& dir, const QString& nameKey, const std::string& key,
                   const ConfigSource& cfg);
    std::string stored(const std::string& hex) const;

    std::string m_cfgPath;
    std::string m_input;
    // run() must set this from the file's flag before collect(), because the values are put into
    // their final form while they are collected.
    bool m_encoded = true;
    std::map<std::string, std::vector<DigestKey>> m_keys; // by lower-case section name
};

// The input is the hexadecimal text of a SHA-256 digest, 64 characters, not its 32 raw bytes.
std::string DigestWriter::stored(const std::string& hex) const
{
    if (!m_encoded)
        return hex;
    return EncodeConfigValue(reinterpret_cast<const unsigned char*>(hex.data()), static_cast<int>(hex.size()))
        .toStdString();
}

// Looks up the file name under `nameKey`, hashes that file and queues the digest for `key` in the
// same section. An empty name or an unreadable file gives a message and false, and nothing is
// queued.
bool DigestWriter::addDigest(int n, const QString& dir, const QString& nameKey, const std::string& key,
                             const ConfigSource& cfg)
{
    const QString section = QStringLiteral("Fw") + QString::number(n);
    QString name;
    ReadConfigString(cfg, section, nameKey, QString(), name, 64);
    if (name.isEmpty()) {
        std::fprintf(stderr, "prncfg: [%s] %s: no file named\n", qPrintable(section), qPrintable(nameKey));
        return false;
    }
    const QString path = FirmwareFilePath(dir, name);
    const std::optional<QByteArray> digest = FileSha256(path);
    if (!digest) {
        std::fprintf(stderr, "prncfg: [%s] %s: cannot read %s\n", qPrintable(section), qPrintable(nameKey),
                     qPrintable(path));
        return false;
    }
    // The section name is stored in lower case, "Fw3" as "fw3", because run() looks headers up in
    // that form.
    m_keys[section.toLower().toStdString()].push_back({ key, stored(digest->toHex().toStdString()) });
    return true;
}

bool DigestWriter::collect(const ConfigSource& cfg, const QString& dir, int fwCount)
{
    bool ok = true;
    for (int n = 0; n < fwCount; ++n) {
        // addDigest stands left of && so that it runs even after an earlier failure; the other way
        // round, the first bad file would hide the messages for the rest.
        ok = addDigest(n, dir, QStringLiteral("FileName"), "SHA256", cfg) && ok;
        FirmwareEntry entry;
        LoadFirmwareEntry(cfg, n, entry);
        if (entry.Content.compare(QStringLiteral("MCUFW"), Qt::CaseInsensitive) != 0)
            continue;
        const std::string section = "Fw" + std::to_string(n);
        // The comparison is exact and the prefix lower case, so this relies on keys() giving
        // lower-case names. "filename_ab" gives the code "ab" and the key "SHA256_ab"; a bare
        // "filename_" has no code and is skipped.
        for (const std::string& key : cfg.profile().keys(section)) {
            constexpr std::string_view prefix = "filename_";
            if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0)
                continue;
            const std::string code = key.substr(prefix.size());
            ok = addDigest(n, dir, QString::fromStdString(key), "SHA256_" + code, cfg) && ok;
        }
    }
    return ok;
}

// First collects all digests through the config reader, then goes over the raw text and puts them
// in. m_cfgPath and m_input must therefore be the same file: one supplies the names, the other the
// lines to keep.
std::optional<std::string> DigestWriter::run()
{
    const ConfigSource file = ConfigSource::read(0, QString::fromStdString(m_cfgPath)); // the flag is plain
    // The flag has to be known before any other value can be read, so the file is first opened as
    // plain and then switched with withEncoding. A missing flag counts as 1, which means encoded.
    const int encoding = ReadConfigInt(file, QStringLiteral("General"), QStringLiteral("Encoding"), 1);
    m_encoded = encoding != 0;
    const ConfigSource cfg = file.withEncoding(encoding);
    const int fwCount = ReadConfigInt(cfg, QStringLiteral("General"), QStringLiteral("FwCount"), 0);
    if (!FirmwareCountValid(fwCount)) {
        std::fprintf(stderr, "prncfg: [General] FwCount %d: no package to take digests of\n", fwCount);
        return std::nullopt;
    }
    // File names are resolved against the folder of the input file, not the working directory or
    // the folder of the output.
    const QString dir = QFileInfo(QString::fromStdString(m_cfgPath)).absolutePath();
    if (!collect(cfg, dir, fwCount))
        return std::nullopt;

    std::string bom;
    if (m_input.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        bom = m_input.substr(0, 3);
        m_input.erase(0, 3);
    }
    const std::vector<Line> lines = splitLines(m_input);
    const std::string nl = lines.empty() || lines.front().end.empty() ? std::string("\n") : lines.front().end;
    std::set<std::string> seen; // sections met: the reader takes the first of each name only
    // Points into m_keys, which no longer changes once collect() is done. Null means that the
    // lines being read belong to a section without digests, or to a repeated one.
    std::vector<DigestKey>* current = nullptr;
    // An index rather than a pointer, because `out` grows with each line and may move its strings.
    std::optional<std::size_t> lastSetting; // where the keys not yet in the section go
    std::vector<std::string> out;
    // Adds the current section's missing keys after its last setting.
    const auto flush = [&] {
        if (!current)
            return;
        std::string added;
        for (DigestKey& k : *current) {
            // Each added key starts with a line end and has none after it; the end of the line it
            // is attached to follows when the result is joined. "FileName=a.bin" thus becomes
            // "FileName=a.bin", nl, "SHA256=...".
            if (!k.written)
                added += nl + k.key + '=' + k.value;
            k.written = true;
        }
        if (!added.empty() && lastSetting)
            out[*lastSetting] += added;
        current = nullptr;
    };
    for (const Line& line : lines) {
        out.push_back(line.text);
        const platform::ProfileLine parsed = platform::parseProfileLine(line.text);
        if (parsed.kind == platform::ProfileLine::Kind::Section) {
            // Must come before current and lastSetting move on, as the missing keys belong to the
            // section that ends here.
            flush();
            std::string name(parsed.name);
            // Matches the lower-case names in m_keys. The cast to unsigned char is required:
            // std::tolower is undefined for negative values other than EOF.
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const auto keys = m_keys.find(name);
            if (keys != m_keys.end() && seen.insert(name).second)
                current = &keys->second;
            // The header itself is the first possible place, so a section without settings gets
            // its keys right below the header.
            lastSetting = out.size() - 1;
            continue;
        }
        if (parsed.kind != platform::ProfileLine::Kind::Setting || !current)
            continue;
        // Comments and blank lines do not get here, so added keys land directly after the last
        // setting and not behind the blank line before the next header.
        lastSetting = out.size() - 1;
        for (DigestKey& k : *current) {
            // Names match without regard to case, and the line keeps its own spelling: "sha256="
            // stays so and just its value changes.
            if (!k.written && textscan::equalsNoCase(parsed.name, k.key)) {
                out.back() = line.text.substr(0, parsed.equals + 1) + k.value;
                k.written = true;
            }
        }
    }
    // The last section has no header after it to trigger this.
    flush();
    std::string result = bom;
    for (std::size_t i = 0; i < lines.size(); ++i)
        result += out[i] + lines[i].end;
    return result;
}

constexpr const char* kUsage = "usage: prncfg encode PLAIN-IN ENCODED-OUT\n"
                               "       prncfg decode ENCODED-IN PLAIN-OUT\n"
                               "       prncfg sha256 CFG-IN CFG-OUT\n"
                               "       prncfg --help | --version\n";

constexpr const char* kHelp = "encode: writes prnflash.cfg in the encoded form the program reads when\n"
                              "[General] Encoding is not 0 (every value but Encoding is encoded).\n"
                              "decode: turns such a file back into plain text.\n"
                              "Comments, blank lines and section headers are kept. Nothing is written when\n"
                              "a value cannot be converted; the reasons name line, section and key.\n"
                              "sha256: sets SHA256 in each [Fw<n>] to the digest of its FileName (and\n"
                              "SHA256_<code> beside each FileName_<code> of an MCUFW entry), for the files\n"
                              "beside CFG-IN, plain or encoded as its Encoding says; the rest is kept.\n"
                              "CFG-OUT may be CFG-IN.\n"
                              "\n"
                              "Exit status: 0 written, 1 nothing written, 2 usage.\n";

} // namespace

int main(int argc, char** argv)
{
    const platform::ToolText tool { "prncfg", PRNFLASH_VERSION, std::string(kUsage) + "\n" + kHelp, kUsage };
    std::vector<std::string> args;
    if (const auto done = platform::CommandLine().positionals(args).run(argc, argv, tool))
        return *done;
    if (args.size() != 3)
        return platform::usageError(tool, "a command, an input file and an output file are needed");
    const std::string_view command = args[0];
    // Each branch below either sets this or returns, so it is not read unset.
    Mode mode;
    if (command == "encode")
        mode = Mode::Encode;
    else if (command == "decode")
        mode = Mode::Decode;
    else if (command == "sha256")
        mode = Mode::Digest;
    else
        return platform::usageError(tool, "the command is encode, decode or sha256");
    const char* input = args[1].c_str();
    const char* output = args[2].c_str();

    // Binary mode keeps "\r\n" and the byte order mark as they are in the file.
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "prncfg: cannot read %s: %s\n", input, std::strerror(errno));
        return 1;
    }
    std::string text;
    char chunk[65536];
    // The last block is usually short: read() then reports failure although gcount() is above 0.
    // For 70000 bytes the rounds give 65536 and 4464, and a third with 0 ends the loop.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    // Reaching the end of the file also makes the stream false; bad() picks out a real read error.
    if (in.bad()) {
        std::fprintf(stderr, "prncfg: cannot read %s\n", input);
        return 1;
    }

    const std::optional<std::string> result = mode == Mode::Digest
        ? DigestWriter(input, std::move(text)).run()
        : Converter(mode, std::move(text)).run();
    if (!result) {
        std::fprintf(stderr, "prncfg: nothing written\n");
        return 1;
    }
    // Opened, and so emptied, after the input was read completely and the result is ready. That is
    // why input and output may be the same file, and why a failed run leaves an existing output as
    // it was.
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(result->data(), static_cast<std::streamsize>(result->size()));
    // Closing flushes the buffer, so an error that shows up just then, such as a full disk, is
    // still caught by the check below.
    out.close();
    if (!out) {
        std::fprintf(stderr, "prncfg: cannot write %s: %s\n", output, std::strerror(errno));
        return 1;
    }
    return 0;
}
