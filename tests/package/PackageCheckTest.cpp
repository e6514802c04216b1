// The package's files against their SHA256 keys, and prncfg writing those keys.
#include "transfer/PackageCheck.h"

#include "PackageTestData.h"
#include "TestSupport.h"
#include "transfer/PackageCopy.h"

#include <QString>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using packagetest::bytes;
using packagetest::hexOf;
using packagetest::q;

// The cast to unsigned char is needed because std::toupper is undefined for a negative char other
// than EOF. goodA passes its digest through here while mcuGood writes hexOf's result unchanged, so
// the matching case does not rest on one spelling of the digits.
std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Three files: a.bin (several blocks and a piece), eu.bin and us.bin for the
// variants of an MCUFW entry. Their digests as written in a config.
struct Files
{
    // Declared first, so the folder exists before the constructor body writes into it, and each
    // Files has a folder of its own.
    testsupport::TempDir dir;
    // 12305 bytes: three whole runs of 4096 and a rest of 17, so a reader that drops a short last
    // piece gets another digest.
    std::string a = bytes(3 * 4096 + 17, 1);
    std::string eu = bytes(5000, 2);
    std::string us = bytes(4096, 3);
    Files()
    {
        testsupport::writeFile(dir.path() / "a.bin", a);
        testsupport::writeFile(dir.path() / "eu.bin", eu);
        testsupport::writeFile(dir.path() / "us.bin", us);
    }
    // Each call replaces prnflash.cfg and makes a new copy of the package. The 2 handed to make()
    // is the number of [FwN] sections, so it has to agree with the FwCount=2 in the text the test
    // builds.
    PackageFileCheck check(const std::string& cfg) const
    {
        testsupport::writeFile(dir.path() / "prnflash.cfg", cfg);
        const ConfigSource src = ConfigSource::read(0, q(dir.path() / "prnflash.cfg"));
        return PackageCopy::make(src, q(dir.path()), 2).check();
    }
};

struct CheckCase
{
    // Also becomes part of the gtest test name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    // [Fw0] and [Fw1] lines after their FileName, from the files' digests.
    std::string (*fw0)(const Files&);
    // A function, not a string, because the digests exist only once the test body has built its
    // Files. The lambdas in the table convert to this pointer type only while they capture
    // nothing.
    std::string (*fw1)(const Files&);
    // The expected result. With None the test stops after comparing this field, so index, file and
    // key are then mere fillers (-1 and empty strings).
    PackageFileProblem problem;
    int index;
    const char* file;
    const char* key;
};

// gtest finds this by argument lookup and prints the case's name in a failure instead of the raw
// bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string none(const Files&)
{
    return {};
}
std::string goodA(const Files& f)
{
    return "SHA256=" + upper(hexOf(f.a)) + "\n";
}
std::string mcuGood(const Files& f)
{
    return "Content=MCUFW\nFileName_EU=eu.bin\nFileName_US=us.bin\nSHA256_EU=" + hexOf(f.eu)
        + "\nSHA256_us=" + hexOf(f.us) + "\n";
}

class PackageCheck : public ::testing::TestWithParam<CheckCase>
{
};

TEST_P(PackageCheck, FindsTheFirstBadFile)
{
    const CheckCase& c = GetParam();
    Files f;
    // Has to happen before check(), which makes the copy. Both sections name a.bin, so the
    // expected index 0 also shows that the earlier section is the one reported.
    if (c.problem == PackageFileProblem::Unreadable)
        fs::remove(f.dir.path() / "a.bin");
    // The text of fw0 must be empty or end in a newline, or the [Fw1] header would run on from its
    // last line and no longer be a section.
    const PackageFileCheck r = f.check("[General]\nEncoding=0\nFwCount=2\n[Fw0]\nFileName=a.bin\n" + c.fw0(f)
                                       + "[Fw1]\nFileName=a.bin\n" + c.fw1(f));
    EXPECT_EQ(r.problem, c.problem);
    if (c.problem == PackageFileProblem::None)
        return;
    EXPECT_EQ(r.index, c.index);
    EXPECT_EQ(r.path, q(f.dir.path()) + "/" + c.file);
    // Compared without regard to case: the swapped variant's config spells the key SHA256_EU, the
    // table SHA256_eu.
    EXPECT_EQ(r.key.compare(QString::fromLatin1(c.key), Qt::CaseInsensitive), 0) << r.key.toStdString();
}

// A SHA256 digest is 64 hex digits. Dropping the first leaves 63 and adding a 0 makes 65, while
// not_hex drops one and adds a g: the length is right again and only the character is wrong.
// digest_of_other_data is well formed but covers just the first 4096 bytes of a.bin, hence
// Mismatch, at index 1 because [Fw0] is good. In variant_key_elsewhere the 00 would be malformed
// if it were read, so None shows that it is ignored.
INSTANTIATE_TEST_SUITE_P(
    Keys, PackageCheck,
    ::testing::Values(
        CheckCase { "no_keys", none, none, PackageFileProblem::None, -1, "", "" },
        CheckCase { "matching_any_case", goodA, mcuGood, PackageFileProblem::None, -1, "", "" },
        CheckCase { "digest_of_other_data", goodA,
                    [](const Files& f) { return "SHA256=" + hexOf(f.a.substr(0, 4096)) + "\n"; },
                    PackageFileProblem::Mismatch, 1, "a.bin", "SHA256" },
        CheckCase { "one_digit_short", [](const Files& f) { return "SHA256=" + hexOf(f.a).substr(1) + "\n"; },
                    none, PackageFileProblem::MalformedKey, 0, "a.bin", "SHA256" },
        CheckCase { "one_digit_more", [](const Files& f) { return "SHA256=" + hexOf(f.a) + "0\n"; }, none,
                    PackageFileProblem::MalformedKey, 0, "a.bin", "SHA256" },
        CheckCase { "not_hex", [](const Files& f) { return "SHA256=" + hexOf(f.a).substr(1) + "g\n"; }, none,
                    PackageFileProblem::MalformedKey, 0, "a.bin", "SHA256" },
        CheckCase { "empty_key", [](const Files&) { return std::string("SHA256=\n"); }, none,
                    PackageFileProblem::MalformedKey, 0, "a.bin", "SHA256" },
        CheckCase { "missing_file", [](const Files& f) { return "SHA256=" + hexOf(f.a) + "\n"; }, none,
                    PackageFileProblem::Unreadable, 0, "a.bin", "SHA256" },
        // A variant's file is checked beside its own key; the entry's FileName too.
        CheckCase { "variant_file_swapped", none,
                    [](const Files& f) {
                        // The digest of us.bin is a valid key, so the result is Mismatch and not
                        // MalformedKey. The lower-case mcufw must still count as an MCUFW entry
                        // for the key to be looked at.
                        return "Content=mcufw\nFileName_EU=eu.bin\nSHA256_EU=" + hexOf(f.us) + "\n";
                    },
                    PackageFileProblem::Mismatch, 1, "eu.bin", "SHA256_eu" },
        // SHA256_<code> means nothing outside an MCUFW entry.
        CheckCase { "variant_key_elsewhere", none,
                    [](const Files&) { return std::string("FileName_EU=eu.bin\nSHA256_EU=00\n"); },
                    PackageFileProblem::None, -1, "", "" }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(PackageCheckFile, DigestOfAFileReadInBlocks)
{
    Files f;
    EXPECT_EQ(FileSha256(q(f.dir.path() / "a.bin"))->toHex().toStdString(), hexOf(f.a));
    // An empty file still has a digest, that of no bytes, unlike the folder and the missing file
    // below, which give no value.
    testsupport::writeFile(f.dir.path() / "empty.bin", "");
    EXPECT_EQ(FileSha256(q(f.dir.path() / "empty.bin"))->toHex().toStdString(), hexOf(""));
    EXPECT_FALSE(FileSha256(q(f.dir.path())).has_value()) << "a folder is not a firmware file";
    EXPECT_FALSE(FileSha256(q(f.dir.path() / "gone.bin")).has_value());
}

// The text without its SHA256 lines.
std::string withoutDigests(const std::string& text)
{
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        // The newline belongs to its line, and a last line without one runs to the end of the
        // text. So "a\nSHA256=x\nb" gives "a\nb", with the missing end kept.
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string line = text.substr(pos, end - pos);
        // rfind from position 0 can match only at the line's start, so this is a prefix test. It
        // drops SHA256_EU and SHA256_US lines too.
        if (line.rfind("SHA256", 0) != 0)
            out += line;
        pos = end;
    }
    return out;
}

// prncfg sha256 writes keys that then verify, in a plain and an encoded file,
// and leaves every other line as it was; a file changed afterwards is caught.
TEST(PrncfgSha256, WritesKeysThatVerify)
{
    // [Fw0] has an old key to replace, [Fw1] has none and needs new ones, and the text stops
    // without a line end after Version=1.0.
    const std::string plain
        = "; package\r\n[General]\r\nEncoding=0\r\nFwCount=2\r\n[Fw0]\r\nFileName=a.bin\r\n"
          "SHA256=stale\r\n\r\n; next\r\n[Fw1]\r\nContent=MCUFW\r\nFileName=a.bin\r\n"
          "FileName_EU=eu.bin\r\nFileName_US=us.bin\r\nVersion=1.0";
    for (const bool encoded : { false, true }) {
        SCOPED_TRACE(encoded ? "encoded" : "plain");
        Files f;
        const fs::path cfg = f.dir.path() / "prnflash.cfg";
        testsupport::writeFile(f.dir.path() / "plain.cfg", plain);
        const std::string tool = testsupport::binDir() + "/prncfg";
        if (encoded)
            ASSERT_EQ(testsupport::runProgram(
                          { tool, "encode", (f.dir.path() / "plain.cfg").string(), cfg.string() }, 30s)
                          .status,
                      0);
        else
            fs::copy_file(f.dir.path() / "plain.cfg", cfg);
        // Read now because the next command names the same file as input and output and overwrites
        // it.
        const std::string before = testsupport::readFile(cfg);
        const auto r = testsupport::runProgram({ tool, "sha256", cfg.string(), cfg.string() }, 30s);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string after = testsupport::readFile(cfg);

        const ConfigSource src = ConfigSource::read(encoded ? 1 : 0, q(cfg));
        EXPECT_TRUE(PackageCopy::make(src, q(f.dir.path()), 2).check().ok());
        QString value;
        ReadConfigString(src, "Fw1", "SHA256_us", "", value, 100);
        EXPECT_EQ(value.toStdString(), hexOf(f.us));
        // Only the digest lines differ. The keys follow the last line, which
        // gets an end, and the file still ends unterminated.
        EXPECT_EQ(withoutDigests(after), withoutDigests(before) + "\r\n");
        EXPECT_NE(after.back(), '\n');
        // withoutDigests removes a leftover stale line from both sides, so the comparison above
        // cannot notice one.
        EXPECT_EQ(after.find("stale"), std::string::npos);

        // The config keeps the digest of all 4096 bytes while the file now has 100. The copy must
        // be made anew to see this, but src can be used again.
        testsupport::writeFile(f.dir.path() / "us.bin", f.us.substr(0, 100));
        const PackageFileCheck bad = PackageCopy::make(src, q(f.dir.path()), 2).check();
        EXPECT_EQ(bad.problem, PackageFileProblem::Mismatch);
        EXPECT_EQ(bad.path, q(f.dir.path()) + "/us.bin");
    }
}

TEST(PrncfgSha256, RefusesAPackageWithAMissingFileAndWritesNothing)
{
    Files f;
    const fs::path cfg = f.dir.path() / "prnflash.cfg";
    // [Fw0] can be digested and only [Fw1] fails, so the absent out.cfg shows that no partial
    // result is left behind.
    const std::string text
        = "[General]\nEncoding=0\nFwCount=2\n[Fw0]\nFileName=a.bin\n[Fw1]\nFileName=gone.bin\n";
    testsupport::writeFile(cfg, text);
    const auto r = testsupport::runProgram(
        { testsupport::binDir() + "/prncfg", "sha256", cfg.string(), (f.dir.path() / "out.cfg").string() },
        30s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("gone.bin"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(f.dir.path() / "out.cfg"));
}

} // namespace
