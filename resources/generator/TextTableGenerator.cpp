// Build-time tool: turns the language tables in resources/strings into one C++
// header, so the texts are compiled into the program and no file is read at run time.
//
// Usage: prnflash_textgen OUTPUT.h TABLE0.tsv TABLE1.tsv ...  (tables in language order)
// Any fault in a table (bad id, duplicate, unknown escape, invalid UTF-8, empty text,
// a block whose ids differ from the first block's) stops the build with a message.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Block = std::map<int, std::string>;

// Ids are below 1000 so that language * 1000 + id never reaches the next block.
constexpr int kMaxId = 999;

// Reads the sequence length from the lead byte, then gathers six bits from each continuation byte.
// E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
bool isValidUtf8(const std::string& s)
{
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        unsigned int cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1Fu;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0Fu;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // The last continuation byte is at i + extra, so a sequence cut off by the end of the text
        // is refused before it is read.
        if (i + extra >= s.size())
            return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr unsigned int kMinForLength[] = { 0, 0x80, 0x800, 0x10000 };
        // The table is indexed by the number of continuation bytes: C0 80 decodes to 0, which is
        // below 0x80 and thus too long a form.
        if (cp < kMinForLength[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// `error` is set exactly when nothing is returned; on success it is left alone.
std::optional<std::string> unescape(const std::string& raw, std::string& error)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        if (i + 1 >= raw.size()) {
            error = "backslash at the end of the text";
            return std::nullopt;
        }
        // Steps over the character after the backslash as well, so two backslashes followed by n
        // give one backslash and the letter n, not a line break.
        switch (raw[++i]) {
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '\\':
            out += '\\';
            break;
        default:
            error = std::string("unknown escape \\") + raw[i];
            return std::nullopt;
        }
    }
    return out;
}

// The limit of three digits keeps the number from overflowing. Leading zeros are accepted: "007"
// is 7, and so collides with "7" in the same table.
std::optional<int> parseId(const std::string& s)
{
    if (s.empty() || s.size() > 3)
        return std::nullopt;
    int id = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        id = id * 10 + (c - '0');
    }
    if (id < 1 || id > kMaxId)
        return std::nullopt;
    return id;
}

// Goes on after a bad line, so one run reports the faults of the whole table. On false the block
// may be partly filled and must not be used.
bool readBlock(const std::string& path, Block& block)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << path << ": cannot open\n";
        return false;
    }
    std::string line;
    int lineNo = 0;
    bool ok = true;
    while (std::getline(in, line)) {
        ++lineNo;
        const auto fail = [&](const std::string& why) {
            std::cerr << path << ":" << lineNo << ": " << why << "\n";
            ok = false;
        };
        // The file is read in binary, so a table with CRLF line ends still has the CR here; it
        // would otherwise become part of the text.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // Removes a byte order mark, which would spoil the id or the '#' at the start of the first
        // line.
        if (lineNo == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0)
            line.erase(0, 3);
        if (line.empty() || line[0] == '#')
            continue;
        // The first tab separates; later ones stay in the text.
        const auto tab = line.find('\t');
        if (tab == std::string::npos) {
            fail("expected <id><TAB><text>");
            continue;
        }
        const auto id = parseId(line.substr(0, tab));
        if (!id) {
            fail("id must be a number from 1 to 999");
            continue;
        }
        std::string error;
        auto text = unescape(line.substr(tab + 1), error);
        if (!text) {
            fail(error);
            continue;
        }
        if (text->empty()) {
            fail("empty text for id " + std::to_string(*id));
            continue;
        }
        // Checked after unescaping, so the test sees the bytes that go into the header.
        if (!isValidUtf8(*text)) {
            fail("text " + std::to_string(*id) + " is not valid UTF-8");
            continue;
        }
        // emplace leaves the first text in place when the id is already there, and reports that
        // through `second`.
        if (!block.emplace(*id, std::move(*text)).second)
            fail("id " + std::to_string(*id) + " appears twice");
    }
    if (block.empty()) {
        std::cerr << path << ": no texts\n";
        ok = false;
    }
    return ok;
}

// Octal escapes stop after three digits, so a following character can never be
// swallowed the way a hexadecimal escape would swallow it.
std::string cLiteral(const std::string& s)
{
    std::string out = "\"";
    // The longest entry is a backslash, three digits and the NUL, five bytes. C3 A9 is written as
    // \303\251.
    char buf[8];
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned int>(c));
            out += buf;
        }
    }
    out += '"';
    return out;
}

// Looks in both directions, so missing ids and surplus ids are both named, with the second table's
// path.
bool sameIds(const Block& a, const Block& b, const std::string& pathB)
{
    bool same = true;
    for (const auto& [id, text] : a) {
        if (!b.contains(id)) {
            std::cerr << pathB << ": text " << id << " is missing\n";
            same = false;
        }
    }
    for (const auto& [id, text] : b) {
        if (!a.contains(id)) {
            std::cerr << pathB << ": text " << id << " is not in the first block\n";
            same = false;
        }
    }
    return same;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " OUTPUT.h TABLE0.tsv [TABLE1.tsv ...]\n";
        return 2;
    }
    const std::vector<std::string> paths(argv + 2, argv + argc);
    std::vector<Block> blocks(paths.size());
    bool ok = true;
    // readBlock stands to the left of &&, so later tables are still read and reported after one
    // has failed. The id comparison below, in contrast, stops at the first table that differs.
    for (std::size_t i = 0; i < paths.size(); ++i)
        ok = readBlock(paths[i], blocks[i]) && ok;
    for (std::size_t i = 1; ok && i < paths.size(); ++i)
        ok = sameIds(blocks[0], blocks[i], paths[i]) && ok;
    if (!ok)
        return 1;

    // The header is put together in memory and the output opened only after the checks, so a
    // faulty table leaves an earlier header untouched.
    std::ostringstream os;
    os << "// Generated by prnflash_textgen from resources/strings; edit the tables there.\n"
          "#pragma once\n\n"
          "namespace texttable {\n\n"
       << "inline constexpr int kBlockCount = " << blocks.size() << ";\n"
       << "inline constexpr int kIdCount = " << blocks[0].size() << ";\n\n"
       << "inline constexpr int kIds[kIdCount] = {";
    // std::map yields its ids in ascending order; LoadTextFor searches kIds by halving and depends
    // on that.
    bool first = true;
    for (const auto& [id, text] : blocks[0]) {
        os << (first ? "" : ", ") << id;
        first = false;
    }
    os << "};\n\n"
          "// UTF-8, [block][position of the id in kIds].\n"
          "inline constexpr const char* kTexts[kBlockCount][kIdCount] = {\n";
    // sameIds has shown that the blocks hold the same ids, so walking each map in order puts every
    // text at its id's position in kIds.
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        // Without a '/' find_last_of gives npos, and npos + 1 is 0, so the whole path is written.
        os << "    { // " << paths[i].substr(paths[i].find_last_of('/') + 1) << "\n";
        for (const auto& [id, text] : blocks[i])
            os << "        " << cLiteral(text) << ", // " << id << "\n";
        os << "    },\n";
    }
    os << "};\n\n} // namespace texttable\n";

    const std::string outPath = argv[1];
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    out << os.str();
    // Closed before the test, because a full disk may show up only when the buffered bytes are
    // flushed.
    out.close();
    if (!out) {
        std::cerr << outPath << ": cannot write\n";
        return 1;
    }
    return 0;
}
