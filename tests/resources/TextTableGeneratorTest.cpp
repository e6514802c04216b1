// The build-time tool that compiles the language tables: a faulty table must stop
// the build instead of shipping a block with a missing, doubled or garbled text.
#include "TestSupport.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;
using testsupport::runProgram;
using testsupport::TempDir;
using testsupport::writeFile;

// Ids 1 and 901 are the set the second table has to match; the comment and the blank line add
// none.
const std::string kGoodBlock = "# comment\n\n1\tEnglish\n901\tUnable to open the file: \n";

// The good block goes in first, so a case varies only the second table.
testsupport::RunResult generate(const TempDir& dir, const std::string& secondBlock)
{
    writeFile(dir / "a.tsv", kGoodBlock);
    writeFile(dir / "b.tsv", secondBlock);
    return runProgram(
        { PRNFLASH_TEXTGEN, (dir / "out.h").string(), (dir / "a.tsv").string(), (dir / "b.tsv").string() },
        30s);
}

TEST(TextTableGenerator, AcceptsWellFormedTables)
{
    struct Case
    {
        const char* name;
        std::string block;
    };
    // The byte order mark is a literal of its own because a hex escape takes every hex digit after
    // it: "\xBF1" would be read as one escape. The first case also lists 901 before 1, so order
    // within a block is free.
    const Case cases[] = {
        { "plain", "901\tImpossible d'ouvrir le fichier : \n1\tFrançais\n" },
        { "byte order mark and CRLF",
          "\xEF\xBB\xBF"
          "1\tDeutsch\r\n901\tZeile\\nzwei\\tTab\\\\\r\n" },
        { "four-byte UTF-8", "1\t\xF0\x9F\x96\xA8\n901\tx\n" },
    };
    for (const auto& c : cases) {
        // A new directory for each case keeps an earlier out.h from satisfying the check below.
        TempDir dir;
        const auto r = generate(dir, c.block);
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        // Two tables with two ids each still give 2, since ids are counted once and not per block.
        EXPECT_NE(readFile(dir / "out.h").find("kIdCount = 2;"), std::string::npos) << c.name;
    }
}

TEST(TextTableGenerator, RejectsFaultyTables)
{
    struct Case
    {
        const char* name;
        std::string block;
    };
    // The stray-id cases keep valid lines for 1 and 901, so only the extra line can cause the
    // refusal. In the cut case E4 opens a three-byte sequence, but the newline comes after two.
    const Case cases[] = {
        { "id missing from block", "1\tx\n" },
        { "id the first block lacks", "1\tx\n901\ty\n902\tz\n" },
        { "id twice", "1\tx\n901\ty\n901\tz\n" },
        { "no tab", "1 x\n901\ty\n" },
        { "id zero", "0\tx\n1\tx\n901\ty\n" },
        { "id past the block", "1000\tx\n1\tx\n901\ty\n" },
        { "id not a number", "1a\tx\n1\tx\n901\ty\n" },
        { "empty text", "1\t\n901\ty\n" },
        { "unknown escape", "1\tx\\q\n901\ty\n" },
        { "backslash at the end", "1\tx\\\n901\ty\n" },
        { "broken UTF-8", "1\t\xC3\x28\n901\ty\n" },
        { "overlong UTF-8", "1\t\xC0\xAF\n901\ty\n" },
        { "UTF-8 cut at the end", "1\tx\xE4\xB8\n901\ty\n" },
        { "surrogate in UTF-8", "1\t\xED\xA0\x80\n901\ty\n" },
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto r = generate(dir, c.block);
        // A clean refusal that names the faulty table, not a crash.
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find("b.tsv:"), std::string::npos) << c.name << ": " << r.err;
        // AddressSanitizer also exits with 1 by default, so the status alone would not tell its
        // report from a refusal.
        EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << c.name << ": " << r.err;
    }
}

TEST(TextTableGenerator, RejectsMissingTable)
{
    TempDir dir;
    writeFile(dir / "a.tsv", kGoodBlock);
    // The first table is valid and none.tsv is never written, leaving its absence as the only
    // fault.
    const auto r = runProgram(
        { PRNFLASH_TEXTGEN, (dir / "out.h").string(), (dir / "a.tsv").string(), (dir / "none.tsv").string() },
        30s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("none.tsv"), std::string::npos) << r.err;
}

} // namespace
