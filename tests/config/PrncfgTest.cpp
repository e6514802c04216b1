// tools/prncfg against the readers: what it writes must read back as the
// plain file did.
#include "TestSupport.h"
#include "config/Config.h"

#include <QString>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One row of the comparison table. isInt tells expectSameSettings which of the two readers to use
// for the key.
struct Setting
{
    const char* section;
    const char* key;
    bool isInt;
};

// 100002 bytes on one line, far above the 256 byte limit for values, so it shows that the limit
// does not touch comments. It must stand above kPlain, whose initializer copies it.
const std::string kLongComment = "; " + std::string(100000, 'c');

// A plain administrator's file with the shapes that matter: quotes, blanks,
// UTF-8 and invalid bytes, empty values, CRLF lines, a line without '='.
const std::string kPlain = "; prnflash configuration\n"
                           "[General]\n"
                           "Encoding=0\n"
                           "ModelName=Laser 5 \"Pro\"\n"
                           "ModuleName =   \"  padded  \"  \n"
                           "MDLCnt=2\n"
                           "MDL0=Acme Laser 5\n"
                           "VID=04F9\n"
                           "FwCount=2\n"
                           "\n"
    + kLongComment
    + "\n"
      "[Optional]\r\n"
      "PktCount=3\r\n"
      "WaitingTime=-2000\r\n"
      "Empty=\r\n"
      "Quoted='single'\r\n"
      "NotASetting\r\n"
      "Odd=caf\xE9 \xFF bytes\n"
      "Utf8=\xC3\x9C"
      "bersicht \xE2\x9C\x93\n"
      "[Fw0]\n"
      "FileName=main.bin\n"
      "SubCmdCnt=1\n"
      "Cmd0=1B 45 0x0D\n"
      "Long="
    + std::string(256, 'a') + "\n";

// Encoding is left out on purpose, since it has to differ between the two files. Fw0/Missing has
// no line in kPlain and NotASetting has no '=', so these rows compare how both files treat a key
// without a value.
const Setting kSettings[] = {
    { "General", "ModelName", false }, { "General", "ModuleName", false },
    { "General", "MDLCnt", true },     { "General", "MDL0", false },
    { "General", "VID", false },       { "General", "FwCount", true },
    { "Optional", "PktCount", true },  { "Optional", "WaitingTime", true },
    { "Optional", "Empty", false },    { "Optional", "Quoted", false },
    { "Optional", "Odd", false },      { "Optional", "Utf8", false },
    { "Fw0", "FileName", false },      { "Fw0", "SubCmdCnt", true },
    { "Fw0", "Cmd0", false },          { "Fw0", "Long", false },
    { "Fw0", "Missing", false },       { "Optional", "NotASetting", true },
};

QString q(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

// The result carries the exit status and the captured output, so callers can add the tool's own
// error text to a failed check.
testsupport::RunResult prncfg(const std::string& command, const std::filesystem::path& in,
                              const std::filesystem::path& out)
{
    return testsupport::runProgram({ testsupport::binDir() + "/prncfg", command, in.string(), out.string() },
                                   30s);
}

// Every setting of `file` read in `encoding` equals the plain original.
void expectSameSettings(const std::filesystem::path& original, const std::filesystem::path& file,
                        int encoding)
{
    // The original is read with encoding 0 throughout and serves as the reference. The fallbacks
    // -77 and "dflt" occur nowhere in kPlain, so a setting lost in the conversion shows up as a
    // fallback against a real value.
    for (const Setting& s : kSettings) {
        SCOPED_TRACE(std::string(s.section) + "/" + s.key);
        if (s.isInt) {
            EXPECT_EQ(ReadConfigInt(encoding, s.section, s.key, -77, q(file)),
                      ReadConfigInt(0, s.section, s.key, -77, q(original)));
            continue;
        }
        QString expect;
        QString got;
        // 512 leaves room for the 256 characters of Fw0/Long, so that value is compared to its
        // end.
        ReadConfigString(0, s.section, s.key, "dflt", expect, 512, q(original));
        ReadConfigString(encoding, s.section, s.key, "dflt", got, 512, q(file));
        EXPECT_EQ(got, expect);
    }
}

TEST(Prncfg, EncodeThenDecodeKeepsEverySetting)
{
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "plain.cfg", kPlain);

    const auto enc = prncfg("encode", dir / "plain.cfg", dir / "enc.cfg");
    ASSERT_EQ(enc.status, 0) << enc.err;
    // The flag is read with encoding 0 even from the encoded file: it has to stay readable as
    // plain text, because a reader needs it before it knows how to read the rest.
    EXPECT_EQ(ReadConfigInt(0, "General", "Encoding", -1, q(dir / "enc.cfg")), 1);
    expectSameSettings(dir / "plain.cfg", dir / "enc.cfg", 1);
    // The readers skip comments and blank lines, so their survival can only be checked on the raw
    // text.
    const std::string encText = testsupport::readFile(dir / "enc.cfg");
    EXPECT_NE(encText.find("; prnflash configuration\n"), std::string::npos);
    EXPECT_NE(encText.find(kLongComment + "\n"), std::string::npos);
    EXPECT_NE(encText.find("NotASetting\r\n"), std::string::npos);
    // Two line feeds in a row occur in kPlain only after FwCount=2, as the CRLF lines have a
    // carriage return between them.
    EXPECT_NE(encText.find("\n\n"), std::string::npos) << "blank line lost";
    EXPECT_EQ(encText.find("Acme"), std::string::npos) << "value left in clear";

    // The input is the encoded file, so dec.cfg has been through both conversions when it is
    // compared with the original.
    const auto dec = prncfg("decode", dir / "enc.cfg", dir / "dec.cfg");
    ASSERT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(ReadConfigInt(0, "General", "Encoding", -1, q(dir / "dec.cfg")), 0);
    expectSameSettings(dir / "plain.cfg", dir / "dec.cfg", 0);
    EXPECT_NE(testsupport::readFile(dir / "dec.cfg").find("MDL0=Acme Laser 5\n"), std::string::npos);
}

// Without a flag in the first [General] the program would take the file as
// encoded; the tool writes the flag it means.
TEST(Prncfg, WritesTheFlagWhereTheReaderLooks)
{
    struct Case
    {
        const char* name;
        // The second case ends without a line feed, so its last value is closed by the end of the
        // file and must still come back as a.bin.
        std::string plain;
    } cases[] = {
        { "no General section", "[Fw0]\nFileName=a.bin\n" },
        { "General without flag", "; c\n[General]\nFwCount=1\n[Fw0]\nFileName=a.bin" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        testsupport::writeFile(dir / "plain.cfg", c.plain);
        // Both conversions must succeed before anything is read. A failed ASSERT leaves the whole
        // test, so the remaining cases are then not run.
        ASSERT_EQ(prncfg("encode", dir / "plain.cfg", dir / "enc.cfg").status, 0);
        ASSERT_EQ(prncfg("decode", dir / "enc.cfg", dir / "dec.cfg").status, 0);
        EXPECT_EQ(ReadConfigInt(0, "General", "Encoding", -1, q(dir / "enc.cfg")), 1);
        EXPECT_EQ(ReadConfigInt(0, "General", "Encoding", -1, q(dir / "dec.cfg")), 0);
        QString name;
        ReadConfigString(1, "Fw0", "FileName", "", name, 64, q(dir / "enc.cfg"));
        EXPECT_EQ(name, "a.bin");
        ReadConfigString(0, "Fw0", "FileName", "", name, 64, q(dir / "dec.cfg"));
        EXPECT_EQ(name, "a.bin");
    }
}

TEST(Prncfg, RefusesWhatItCannotConvertAndWritesNothing)
{
    // Status 1 stands for input the tool refuses, 2 for a wrong command line. The length limit is
    // tested from both sides: 257 characters are refused here, while the 256 of Fw0/Long in kPlain
    // are converted.
    struct Case
    {
        const char* name;
        const char* command;
        std::string input;
        int status;
        // A part of the expected error text, looked for anywhere in standard error. For a value
        // that does not decode it is the section and key, so the message has to say where the bad
        // value is.
        const char* message;
    } cases[] = {
        { "value over 256 bytes", "encode", "[Fw0]\nCmd0=" + std::string(257, '1') + "\n", 1, "257 bytes" },
        { "already encoded", "encode", "[General]\nEncoding=1\n", 1, "encoded already" },
        { "already plain", "decode", "[General]\nEncoding=0\n", 1, "plain already" },
        { "value does not decode", "decode", "[Fw0]\nFileName=main.bin\n", 1, "[Fw0] FileName" },
        { "encoded text too long", "decode", "[Fw0]\nX=" + std::string(600, 'p') + "\n", 1, "longer than" },
        { "unknown command", "scramble", "[General]\n", 2, "usage" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so an out.cfg found afterwards can only come from this run.
        testsupport::TempDir dir;
        testsupport::writeFile(dir / "in.cfg", c.input);
        const auto r = prncfg(c.command, dir / "in.cfg", dir / "out.cfg");
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.cfg"));
    }
    testsupport::TempDir dir;
    // An input file that cannot be opened counts as refused input with status 1, not as a usage
    // error with status 2.
    const auto missing = prncfg("encode", dir / "missing.cfg", dir / "out.cfg");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("No such file"), std::string::npos) << missing.err;
}

TEST(Prncfg, HelpAndVersionOnStandardOutput)
{
    const std::string tool = testsupport::binDir() + "/prncfg";
    const auto help = testsupport::runProgram({ tool, "--help" }, 10s);
    EXPECT_EQ(help.status, 0);
    // rfind with position 0 can match only at the very start, so this checks how the output begins
    // without searching the rest.
    EXPECT_EQ(help.out.rfind("usage: prncfg encode", 0), 0u) << help.out;
    const auto version = testsupport::runProgram({ tool, "--version" }, 10s);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("prncfg ", 0), 0u) << version.out;
    // A known command without its two files is a usage error too, and its text goes to standard
    // error.
    const auto bad = testsupport::runProgram({ tool, "encode" }, 10s);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("prncfg: a command, an input file and an output file are needed"),
              std::string::npos);
}

// Binary junk: zero bytes, no line ends, stray brackets and '='. The tool
// must end normally either way.
TEST(Prncfg, SurvivesJunkInput)
{
    testsupport::TempDir dir;
    std::string junk;
    // A fixed seed makes the junk the same on each run, so a failure can be repeated. The unsigned
    // arithmetic wraps at 32 bits by definition.
    unsigned x = 12345;
    for (int i = 0; i < 300000; ++i) {
        x = x * 1103515245u + 12345u;
        const char pick[] = { '[', ']', '=', ';', '\n', '\r', '\0', '"', ' ', 'A' };
        // About one byte in three comes from the syntax characters, the others are the top byte of
        // x. In the first step x becomes 3554416254; x >> 16 is 54236, which leaves 2 when divided
        // by 3, so the byte is x >> 24 = 211. sizeof pick is 10, and the zero byte among them is
        // an ordinary choice.
        junk += (x >> 16) % 3 == 0 ? pick[(x >> 8) % sizeof pick] : static_cast<char>(x >> 24);
    }
    // The leading line feed ends the last junk line, so [Long] starts a line of its own. Its value
    // is 1048576 characters long.
    junk += "\n[Long]\nKey=" + std::string(1 << 20, 'k');
    testsupport::writeFile(dir / "junk.cfg", junk);
    for (const char* command : { "encode", "decode" }) {
        const auto r = prncfg(command, dir / "junk.cfg", dir / "out.cfg");
        // Junk may be converted or refused, so 0 and 1 both pass; any other status fails.
        EXPECT_TRUE(r.status == 0 || r.status == 1) << command << " ended with " << r.status;
    }
}

} // namespace
