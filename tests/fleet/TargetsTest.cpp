/*
 * Follows a printer target from text to address: an entry is parsed, a list is split into numbered
 * lines, a file or pipe is read to its end, and host names are resolved last. Parsing fills the
 * address of a numeric host at once and leaves a name's empty, so resolveTargets has to run on an
 * already parsed list. Errors carry the place of the bad line and mask the community. Address
 * ranges and version comparison are tested on their own, without a list.
 */
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fleet/Targets.h>
#include <fstream>
#include <gtest/gtest.h>
#include <platform/UniqueFd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace fleet;

TEST(Targets, ParsesAddressesWithOptionalCommunity)
{
    const struct
    {
        const char* text;
        const char* host; // null: refused
        const char* community;
        const char* address; // filled for a numeric address
    } cases[] = {
        { "10.0.0.5", "10.0.0.5", "", "10.0.0.5" },
        { "  10.0.0.5/private ", "10.0.0.5", "private", "10.0.0.5" },
        { "fe80::1%2/public", "fe80::1%2", "public", "fe80::1%2" },
        { "fe80::78:2%eth0", "fe80::78:2%eth0", "", "fe80::78:2%eth0" },
        { "printer-3.example", "printer-3.example", "", "" }, // a name: resolved later
        { "prn_01", "prn_01", "", "" },
        { "10.0.0.5/", nullptr, nullptr, nullptr },
        { "/public", nullptr, nullptr, nullptr },
        { "", nullptr, nullptr, nullptr },
        { "10.0.0.5/pub lic", nullptr, nullptr, nullptr },
        { "10.0.0.5\x01", nullptr, nullptr, nullptr },
        // Text that only an address can be must be a valid one.
        { "999.1.1.1", nullptr, nullptr, nullptr },
        { "::1::2", nullptr, nullptr, nullptr },
        { "10.1", nullptr, nullptr, nullptr },
        { "10.0.0.5%2", nullptr, nullptr, nullptr }, // a scope is IPv6's
        { "fe80::1%", nullptr, nullptr, nullptr },
        // Nor a host name.
        { "a/b/c", nullptr, nullptr, nullptr }, // the community follows the last '/'
        { "printer..example", nullptr, nullptr, nullptr },
        { "printer;rm", nullptr, nullptr, nullptr },
    };
    for (const auto& c : cases) {
        const auto spec = parseTarget(c.text);
        // A refused row holds null in its other columns too, and comparing a std::string with a
        // null pointer is undefined, so the loop must move on before the comparisons.
        if (!c.host) {
            EXPECT_FALSE(spec) << c.text;
            EXPECT_FALSE(spec.error.empty());
            continue;
        }
        ASSERT_TRUE(spec) << c.text << ": " << spec.error;
        EXPECT_EQ(spec->host, c.host);
        EXPECT_EQ(spec->community, c.community);
        EXPECT_EQ(spec->address, c.address) << c.text;
    }
}

// Output may be read by others (a terminal, a log, a ticket): a community
// never shows, nor what a line holds of terminal control.
TEST(Targets, MessagesNeverShowTheCommunity)
{
    const struct
    {
        const char* line;
        const char* shows; // what the message names instead
    } cases[] = {
        { "999.1.1.1/s3cret", "999.1.1.1/***" },   { "::1::2/s3cret", "::1::2/***" },
        { "printer..x/s3cret", "printer..x/***" }, { "10.0.0.1/s3cret\x1b]0;x\x07", "" },
        { "10.0.0.1\x1b[2J/s3cret", "" },
    };
    for (const auto& c : cases) {
        const auto list = parseTargetList(std::string("10.0.0.9/other\n") + c.line + "\n");
        ASSERT_FALSE(list) << c.line;
        EXPECT_EQ(list.error.find("s3cret"), std::string::npos) << list.error;
        EXPECT_EQ(list.error.find('\x1b'), std::string::npos) << list.error;
        EXPECT_NE(list.error.find("line 2"), std::string::npos) << list.error;
        // Rows with control characters have an empty c.shows, which find() matches at 0; they
        // check only what must be absent and the line number.
        EXPECT_NE(list.error.find(c.shows), std::string::npos) << list.error;
    }
    TargetSpec spec;
    spec.host = "10.0.0.1";
    spec.community = "s3cret";
    // The mask has a fixed width: six letters become three asterisks, so not even the length
    // shows.
    EXPECT_EQ(spec.shown(), "10.0.0.1/***");
}

TEST(Targets, ListSkipsCommentsAndNamesTheBadLine)
{
    const auto list = parseTargetList("# site A\n10.0.0.1\n\n  10.0.0.2/private\r\n# end\n");
    ASSERT_TRUE(list) << list.error;
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].community, "private");
    EXPECT_EQ((*list)[1].origin, "line 4");

    const auto bad = parseTargetList("10.0.0.1\n10.0.0.2/\n");
    EXPECT_FALSE(bad);
    EXPECT_NE(bad.error.find("line 2"), std::string::npos) << bad.error;
}

class TargetFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp writes the unique name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/targets-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string write(const std::string& name, const std::string& text)
    {
        std::string path = m_dir + "/" + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string m_dir;
};

// A list that names no printer would otherwise mean every printer found.
TEST_F(TargetFiles, AFileThatNamesNoPrinterIsRefusedByName)
{
    for (const char* text : { "", "\n\n", "# only a comment\n  # another\n" }) {
        const std::string path = write("empty", text);
        const auto list = readTargetFile(path);
        ASSERT_FALSE(list) << '"' << text << '"';
        EXPECT_NE(list.error.find(path), std::string::npos) << list.error;
    }
    const std::string path = write("bad", "10.0.0.1\n\n999.1.1.1/s3cret\n");
    const auto bad = readTargetFile(path);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error.find(path + " line 3"), std::string::npos) << bad.error;
    EXPECT_EQ(bad.error.find("s3cret"), std::string::npos) << bad.error;

    const auto good = readTargetFile(write("good", "10.0.0.1\nfd77::2/private\n"));
    ASSERT_TRUE(good) << good.error;
    ASSERT_EQ(good->size(), 2u);
    EXPECT_EQ((*good)[1].origin, m_dir + "/good line 2");

    EXPECT_FALSE(readTargetFile(write("big", std::string((1 << 20) + 1, '#'))));
}

// Process substitution and FIFOs: read to their end, however the writer
// paces itself; a FIFO nobody writes to ends with a message, not a hang.
TEST_F(TargetFiles, PipesAndFifosAreReadToTheirEnd)
{
    // The first part stops inside an address, "10.0.0" then ".1", so parsing each read by itself
    // would break the entry. The pauses let the reader find the pipe empty between parts. The
    // lambda closes fd when done, and that close gives the reader its end of file.
    const auto writeSlowly = [](int fd) {
        for (const char* part : { "# from a command\n10.0.0", ".1\n", "10.0.0.2/private\n" }) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            ASSERT_EQ(::write(fd, part, std::strlen(part)), static_cast<ssize_t>(std::strlen(part)));
        }
        ::close(fd);
    };
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Only the read end is owned here; the thread closes the write end, since one left open would
    // keep the end of file from coming. The reader also outlives the thread, which is joined at
    // the end of the block, so no write meets a pipe without a reader.
    const platform::UniqueFd reader(ends[0]);
    {
        std::jthread writer(writeSlowly, ends[1]);
        // What <(command) hands over: a /dev/fd path of a pipe.
        const auto list = readTargetFile("/dev/fd/" + std::to_string(reader.get()));
        ASSERT_TRUE(list) << list.error;
        EXPECT_EQ(list->size(), 2u);
    }

    const std::string fifo = m_dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        // The writer comes after the reader has opened it.
        std::jthread writer([&] {
            // The pause lets readTargetFile open the FIFO first. Without a reader, the
            // non-blocking open for writing fails at once with ENXIO, and the write assertion
            // reports it.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // Not blocking: a reader that failed to open must not hang the test.
            writeSlowly(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        });
        const auto list = readTargetFile(fifo);
        ASSERT_TRUE(list) << list.error;
        EXPECT_EQ(list->size(), 2u);
    }

    const auto started = std::chrono::steady_clock::now();
    const auto none = readTargetFile(fifo, std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(none);
    EXPECT_NE(none.error.find(fifo), std::string::npos) << none.error;
    // The lower bound sits 50 ms under the 300 ms limit: it tolerates timer slack but catches a
    // return without waiting. The upper bound is wide, for a busy machine.
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(Targets, NamesResolveOnceAndANameThatDoesNotIsRefusedByItsLine)
{
    auto list = parseTargetList("10.0.0.1/private\nlocalhost\n");
    ASSERT_TRUE(list) << list.error;
    // Resolving fills the addresses in place, so the list cannot be const. An entry that is
    // already numeric keeps its address.
    ASSERT_TRUE(resolveTargets(*list, std::chrono::seconds(10)));
    EXPECT_EQ((*list)[0].address, "10.0.0.1");
    const auto local = numericAddress((*list)[1].address);
    ASSERT_TRUE(local) << (*list)[1].address;
    // localhost may resolve to either family, so both loopback addresses pass.
    EXPECT_TRUE((*list)[1].address == "127.0.0.1" || (*list)[1].address == "::1") << (*list)[1].address;

    // No name server answers in the tests' namespace: the lookup fails soon,
    // and never waits past its limit.
    auto unknown = parseTargetList("10.0.0.1\n# x\nno-such-printer.invalid/s3cret\n");
    ASSERT_TRUE(unknown) << unknown.error;
    const auto started = std::chrono::steady_clock::now();
    const Status resolved = resolveTargets(*unknown, std::chrono::seconds(3));
    // The bound leaves five seconds beyond the lookup's own limit of three, so a slow machine does
    // not fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    ASSERT_FALSE(resolved);
    EXPECT_NE(resolved.error.find("line 3"), std::string::npos) << resolved.error;
    EXPECT_NE(resolved.error.find("no-such-printer.invalid/***"), std::string::npos) << resolved.error;
    EXPECT_EQ(resolved.error.find("s3cret"), std::string::npos) << resolved.error;
}

TEST(Targets, AddressRanges)
{
    const struct
    {
        const char* range;
        const char* address;
        bool inside;
    } cases[] = {
        { "10.78.0.0/24", "10.78.0.200", true },
        { "10.78.0.0/24", "10.78.1.2", false },
        { "10.78.0.7/32", "10.78.0.7", true },
        { "10.78.0.0/23", "10.78.1.255", true },
        { "0.0.0.0/0", "192.0.2.1", true },
        { "10.78.0.2-10.78.0.9", "10.78.0.9", true },
        { "10.78.0.2-10.78.0.9", "10.78.0.10", false },
        { "fe80::78:2-fe80::78:9", "fe80::78:5%2", true }, // the scope does not count
        { "fe80::/64", "fe80::78:2", true },
        { "10.78.0.0/24", "fe80::78:2", false }, // another family
        { "10.78.0.0/24", "printer-3", false },
    };
    for (const auto& c : cases) {
        const auto range = AddressRange::parse(c.range);
        ASSERT_TRUE(range) << c.range << ": " << range.error;
        EXPECT_EQ(range->contains(c.address), c.inside) << c.range << " " << c.address;
    }
    // Refused are a prefix over 32 bits, a missing prefix, ends in reverse order (not swapped),
    // ends of two families, and a lone address, which has to be written with /32.
    for (const char* bad :
         { "10.78.0.0/33", "10.78.0.0/", "10.78.0.9-10.78.0.2", "10.78.0.1-fe80::1", "10.78.0.1", "x/8" })
        EXPECT_FALSE(AddressRange::parse(bad)) << bad;
}

// Numbers compare by value, so 1.10 is above 1.9 and 01.3 equals 1.03. When one version runs out
// first it is the lower, as 1.2 is below 1.2.1, and letters decide between equal numbers.
TEST(Targets, VersionsCompareNumberByNumber)
{
    const struct
    {
        const char* a;
        const char* b;
        int order;
    } cases[] = {
        { "01.03.00", "01.03.00", 0 }, { "01.02.09", "01.03.00", -1 },
        { "1.10", "1.9", 1 },          { "01.3", "1.03", 0 },
        { "1.2", "1.2.1", -1 },        { "V2.0", "V10.0", -1 },
        { "1.2a", "1.2b", -1 },        { "", "1", -1 },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign exactly, as an ordering needs; the result is
        // -1, 0 or 1, not just any negative or positive number.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
}

} // namespace
