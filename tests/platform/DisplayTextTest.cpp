/*
 * Checks how text from outside is made fit for a terminal and for JSON, and how long text is cut.
 * One table of difficult strings drives two tests: the first compares displayText and jsonQuote
 * with the expected forms, the second writes each input with its quoted form to a file and lets
 * Python's json module read it back. The last test has its own small table for cutText, whose
 * limit counts bytes.
 */
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <platform/DisplayText.h>
#include <string>
#include <unistd.h>

using platform::displayText;
using platform::jsonQuote;

namespace {

// U+FFFD, the replacement character, in UTF-8. One stands for each rejected byte, so the two bytes
// of the cut sequence below give two of them. It has to be defined before kHostile, whose
// initialisers use it.
const std::string kFFFD = "\xEF\xBF\xBD";

// What printers and a tampered history may hold, and how each is shown and quoted.
const struct Hostile
{
    const char* what;
    // A std::string and not a char pointer, so that an input can hold a NUL; that row passes its
    // length of 5 explicitly.
    std::string in;
    std::string shown;
    std::string json; // without the quotes
} kHostile[] = {
    { "plain", "Front desk", "Front desk", "Front desk" },
    { "UTF-8 letters", "Drucker Büro 打印机 😀", "Drucker Büro 打印机 😀", "Drucker Büro 打印机 😀" },
    { "window title", "\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "\\u001b]0;owned\\u0007" },
    { "clear screen", "\x1b[2J", "\\x1b[2J", "\\u001b[2J" },
    { "forged line", "a\r\nFAKE 10.0.0.9 verified", "a\\x0d\\x0aFAKE 10.0.0.9 verified",
      "a\\r\\nFAKE 10.0.0.9 verified" },
    { "tab, backspace, form feed", "a\tb\bc\fd", "a\\x09b\\x08c\\x0cd", "a\\tb\\bc\\fd" },
    { "NUL", std::string("nul\0x", 5), "nul\\x00x", "nul\\u0000x" },
    { "DEL", "a\x7f", "a\\x7f", "a\\u007f" },
    { "C1 CSI as UTF-8",
      "\xC2\x9b"
      "2J",
      "\\u009b2J", "\\u009b2J" },
    { "C1 CSI as a lone byte",
      "\x9b"
      "2J",
      kFFFD + "2J", kFFFD + "2J" },
    { "right-to-left override",
      "abc\xE2\x80\xAE"
      "fdp.exe",
      "abc\\u202efdp.exe", "abc\\u202efdp.exe" },
    { "embeddings and pop", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
      "\\u202a\\u202b\\u202c\\u202d", "\\u202a\\u202b\\u202c\\u202d" },
    { "isolates", "\xE2\x81\xA6x\xE2\x81\xA7y\xE2\x81\xA8z\xE2\x81\xA9", "\\u2066x\\u2067y\\u2068z\\u2069",
      "\\u2066x\\u2067y\\u2068z\\u2069" },
    { "line and paragraph separators",
      "a\xE2\x80\xA8"
      "b\xE2\x80\xA9",
      "a\\u2028b\\u2029", "a\\u2028b\\u2029" },
    { "left-to-right mark passes",
      "a\xE2\x80\x8E"
      "b",
      "a\xE2\x80\x8E"
      "b",
      "a\xE2\x80\x8E"
      "b" },
    { "backslash", "C:\\x1b\\", "C:\\\\x1b\\\\", "C:\\\\x1b\\\\" },
    { "quote", "Printer \"A\"", "Printer \"A\"", "Printer \\\"A\\\"" },
    { "format directives", "%s%n {0}", "%s%n {0}", "%s%n {0}" },
    { "lone continuation byte", "a\x80z", "a" + kFFFD + "z", "a" + kFFFD + "z" },
    { "cut sequence", "\xE6\x89", kFFFD + kFFFD, kFFFD + kFFFD },
    { "overlong slash", "\xC0\xAF", kFFFD + kFFFD, kFFFD + kFFFD },
    { "overlong ESC", "\xC0\x9B", kFFFD + kFFFD, kFFFD + kFFFD },
    { "overlong three bytes", "\xE0\x80\x9B", kFFFD + kFFFD + kFFFD, kFFFD + kFFFD + kFFFD },
    { "surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD, kFFFD + kFFFD + kFFFD },
    { "above U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD, kFFFD + kFFFD + kFFFD + kFFFD },
    { "never used byte", "\xFF", kFFFD, kFFFD },
};

TEST(DisplayText, HostileStringsAreShownAsData)
{
    for (const Hostile& h : kHostile) {
        EXPECT_EQ(displayText(h.in), h.shown) << h.what;
        EXPECT_EQ(jsonQuote(h.in), "\"" + h.json + "\"") << h.what;
    }
}

// Python's own reader decides: every quoted text is one JSON string in valid
// UTF-8, and one that was valid UTF-8 loads back to what went in.
TEST(DisplayText, QuotedTextsLoadAsJson)
{
    // The process id in the name keeps test runs at the same time from writing to one file.
    const std::filesystem::path lines
        = std::filesystem::temp_directory_path() / ("displaytext-" + std::to_string(getpid()) + ".txt");
    {
        // The inner block closes the stream, so the whole file is on hand before Python opens it.
        std::ofstream out(lines, std::ios::binary);
        for (const Hostile& h : kHostile) {
            // Unsigned matters: a negative char would be widened with its sign, and 0x9b would
            // print as "ffffff9b" instead of "9b".
            for (const unsigned char c : h.in) {
                char hex[3];
                std::snprintf(hex, sizeof hex, "%02x", c);
                out << hex;
            }
            // Hex digits hold no space, so the first space on a line is the separator, and spaces
            // in the quoted text survive the split. The format also needs jsonQuote to escape line
            // breaks, since each record is one line.
            out << " " << jsonQuote(h.in) << "\n";
        }
    }
    // Strict decoding fails on any quoted text that is not UTF-8. Inputs that are not UTF-8
    // themselves raise UnicodeDecodeError in the comparison and are passed over there, as they
    // cannot load back unchanged.
    const std::string script = "import json, sys\n"
                               "for line in open(sys.argv[1], 'rb'):\n"
                               "    raw, quoted = line.rstrip(b'\\n').split(b' ', 1)\n"
                               "    value = json.loads(quoted.decode('utf-8', 'strict'))\n"
                               "    try:\n"
                               "        assert value == bytes.fromhex(raw.decode()).decode('utf-8'), value\n"
                               "    except UnicodeDecodeError:\n"
                               "        pass\n"
                               "print('ok')\n";
    // The quotes around PY stop the shell from expanding anything inside the script.
    const std::string command = "python3 - '" + lines.string() + "' <<'PY'\n" + script + "PY\n";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char answer[64] {};
    const bool read = std::fgets(answer, sizeof answer, pipe) != nullptr;
    // pclose waits for Python to end, so the file can be removed right after it.
    const int status = pclose(pipe);
    std::filesystem::remove(lines);
    // "ok" is printed only after the last line has passed; any exception ends the script before
    // that.
    EXPECT_TRUE(read && std::string(answer) == "ok\n") << answer;
    EXPECT_EQ(status, 0);
}

TEST(DisplayText, CutTextsEndInTheMarkNeverInsideACharacter)
{
    // The mark comes on top of the limit: "eleven char" has 11 bytes, so 10 are kept and the mark
    // follows. If the limit falls inside a character the cut moves back: "abü" has 4 bytes, and a
    // limit of 3 keeps only "ab".
    const struct
    {
        std::string in;
        std::size_t max;
        std::string out;
    } cases[] = {
        { "short", 10, "short" },
        { "exactly10!", 10, "exactly10!" },
        { "eleven char", 10, "eleven cha\u2026 (cut)" },
        { "ab\xC3\xBC", 3, "ab\u2026 (cut)" }, // ü would be cut in two
        { "a\xF0\x9F\x98\x80z", 4, "a\u2026 (cut)" }, // 😀 would be cut after 3 of 4 bytes
        { "a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80\u2026 (cut)" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::cutText(c.in, c.max), c.out) << c.in;
}

} // namespace
