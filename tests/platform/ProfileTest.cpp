#include "platform/Profile.h"

#include "TestSupport.h"

#include <climits>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

namespace {

// A byte-order mark straight before the first header (so a reader that kept it
// would lose the whole first section), CRLF line ends, comments, quotes,
// duplicates, odd spacing and a section that appears twice.
const char* const kProfile = "\xEF\xBB\xBF[General]\r\n"
                             "Name = Quillar K480 \r\n"
                             "Quoted = \"  padded  \"\r\n"
                             "Single='single'\r\n"
                             "Mismatched = \"half'\r\n"
                             "LoneQuote = \"\r\n"
                             "Empty =\r\n"
                             "EmptyQuotes = \"\"\r\n"
                             "Count=12abc\r\n"
                             "Negative = -3\r\n"
                             "Plus = +7\r\n"
                             "Letters = abc\r\n"
                             "Huge = 99999999999\r\n"
                             "HugeNegative = -99999999999\r\n"
                             "IntMin = -2147483648\r\n"
                             "QuotedNumber = \" 42\"\r\n"
                             "Dup = first\r\n"
                             "DUP = second\r\n"
                             "   ; Indented = comment\r\n"
                             ";Commented = yes\r\n"
                             "Equals = a=b\r\n"
                             "no equals sign here\r\n"
                             "Inline = value ; not a comment\r\n"
                             "Utf8 = Caf\xC3\xA9\r\n"
                             "\t Tabbed\t=\tx\t\r\n"
                             "[ Spaced Section ]\r\n"
                             "Key = in spaced\r\n"
                             "[general]\r\n"
                             "Late = only in the second General\r\n"
                             "Name = second General\r\n"
                             "[Other]trailing text\r\n"
                             "Name = other\r\n"
                             "[Broken\r\n"
                             "After = still in Other\r\n"
                             "[Last]\n"
                             "Unix = lf only";

class ProfileTest : public ::testing::Test
{
protected:
    void SetUp() override { testsupport::writeFile(m_dir / "prnflash.cfg", kProfile); }
    std::string path() const { return (m_dir / "prnflash.cfg").string(); }
    testsupport::TempDir m_dir;
};

struct StringCase
{
    const char* section;
    const char* key;
    const char* def;
    const char* expected;
};

TEST_F(ProfileTest, StringValues)
{
    const StringCase cases[] = {
        { "General", "Name", "-", "Quillar K480" },
        { "GENERAL", "name", "-", "Quillar K480" }, // case of section and key does not matter
        { "General", "Quoted", "-", "  padded  " },
        { "General", "Single", "-", "single" },
        { "General", "Mismatched", "-", "\"half'" },
        { "General", "LoneQuote", "-", "\"" },
        { "General", "Empty", "-", "" }, // present but empty: not the default
        { "General", "EmptyQuotes", "-", "" },
        { "General", "Dup", "-", "first" },
        { "General", "Indented", "-", "-" },
        { "General", "Commented", "-", "-" },
        { "General", ";Commented", "-", "-" },
        { "General", "Equals", "-", "a=b" },
        { "General", "no equals sign here", "-", "-" },
        { "General", "Inline", "-", "value ; not a comment" },
        { "General", "Utf8", "-", "Caf\xC3\xA9" },
        { "General", "Tabbed", "-", "x" },
        { "General", "Late", "-", "-" }, // the first General section wins
        { "Spaced Section", "Key", "-", "in spaced" },
        { "Other", "Name", "-", "other" },
        { "Other", "After", "-", "still in Other" },
        { "Broken", "After", "-", "-" },
        { "Last", "Unix", "-", "lf only" },
        { "General", "Missing", "default  ", "default" }, // trailing blanks of a default go
        { "General", "Missing", "  lead", "  lead" },
        { "General", "Missing", "", "" },
        { "NoSuchSection", "Name", "dflt", "dflt" },
        { "General", "", "dflt", "dflt" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[") + c.section + "] " + c.key);
        EXPECT_EQ(platform::profileString(c.section, c.key, c.def, path()), c.expected);
    }
}

// Keys above the first header form the section with the empty name; a header
// with an empty name does not reopen it, and a repeated section stays unread
// also when parsed once for many lookups.
TEST_F(ProfileTest, KeysAboveTheFirstHeaderAndEmptyHeaders)
{
    const std::string text = "Top = above\n"
                             "[]\n"
                             "Top = empty header\n"
                             "Hidden = x\n"
                             "[General]\n"
                             "Name = g\n"
                             "[ ]\n"
                             "Name = blank header\n"
                             "[GENERAL]\n"
                             "Later = y\n";
    testsupport::writeFile(m_dir / "top.cfg", text);
    const platform::Profile parsed(text);
    const StringCase cases[] = {
        { "", "Top", "-", "above" },       { "", "Hidden", "-", "-" },      { "", "Name", "-", "-" },
        { " ", "Name", "-", "-" },         { "General", "Name", "-", "g" }, { "general", "Later", "-", "-" },
        { "General", "Hidden", "-", "-" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[") + c.section + "] " + c.key);
        EXPECT_EQ(platform::profileString(c.section, c.key, c.def, (m_dir / "top.cfg").string()), c.expected);
        EXPECT_EQ(parsed.stringValue(c.section, c.key, c.def), c.expected);
    }
}

struct IntCase
{
    const char* key;
    int def;
    int expected;
};

TEST_F(ProfileTest, IntValues)
{
    const IntCase cases[] = {
        { "Count", 5, 12 },       { "Negative", 5, -3 },     { "Plus", 5, 7 },
        { "Letters", 5, 0 },      { "Name", 5, 0 },          { "Empty", 5, 5 },
        { "EmptyQuotes", 5, 5 },  { "Huge", 5, INT_MAX },    { "HugeNegative", 5, INT_MIN },
        { "IntMin", 5, INT_MIN }, { "QuotedNumber", 5, 42 }, { "Missing", -9, -9 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(platform::profileInt("general", c.key, c.def, path()), c.expected);
    }
}

TEST_F(ProfileTest, MissingOrUnreadableFileGivesDefaults)
{
    const std::string missing = (m_dir / "absent.cfg").string();
    EXPECT_EQ(platform::profileInt("General", "Count", 77, missing), 77);
    EXPECT_EQ(platform::profileString("General", "Name", "x ", missing), "x");
    // A folder where the file should be.
    EXPECT_EQ(platform::profileInt("General", "Count", 78, m_dir.path().string()), 78);
}

// A FIFO or a device in the file's place reads as absent at once (a read of
// either would wait for a writer that never comes); so does a file beyond the bound.
TEST_F(ProfileTest, OnlyARegularFileOfBoundedSizeIsRead)
{
    const std::string fifo = (m_dir / "fifo.cfg").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : { fifo, std::string("/dev/zero") }) {
        SCOPED_TRACE(path);
        auto read = std::async(std::launch::async,
                               [path] { return platform::profileInt("General", "Count", 5, path); });
        if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the read waits on " << path;
            // Let a hung open of the FIFO go on, so the test can end.
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                ::close(w);
        }
        EXPECT_EQ(read.get(), 5);
    }

    std::string big = "[General]\nCount=9\n";
    big.resize(static_cast<std::size_t>(platform::kMaxProfileBytes) + 1, ';');
    testsupport::writeFile(m_dir / "big.cfg", big);
    EXPECT_EQ(platform::profileInt("General", "Count", 5, (m_dir / "big.cfg").string()), 5);
    big.resize(static_cast<std::size_t>(platform::kMaxProfileBytes));
    testsupport::writeFile(m_dir / "big.cfg", big);
    EXPECT_EQ(platform::profileInt("General", "Count", 5, (m_dir / "big.cfg").string()), 9);
}

} // namespace
