// The firmware package: sections to entries, files to blocks, and the pieces
// of the stream a printer receives.
#include "transfer/FirmwarePackage.h"

#include "TestSupport.h"

#include <QString>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;

QString q(const std::filesystem::path& p)
{
    return QString::fromStdString(p.string());
}

// ---------------------------------------------------------------- sub-commands

struct SubCase
{
    const char* text;
    Bytes expect;
};

// Gives "00 01 02 ... C7 ": 200 numbers of three characters each, 600 in all, which is more than
// one sub-command can hold.
std::string hundredsOfNumbers()
{
    std::string s;
    for (int i = 0; i < 200; ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02X ", i);
        s += buf;
    }
    return s;
}

// The bytes that the first n numbers of hundredsOfNumbers() stand for, used to check where a long
// command is cut.
Bytes firstBytes(int n)
{
    Bytes b;
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<unsigned char>(i));
    return b;
}

TEST(SubCommand, ParsesLikeScanningHexNumbers)
{
    // Needs a name of its own: the table keeps only a pointer to the text, which must stay valid
    // until the loop ends.
    const std::string many = hundredsOfNumbers();
    // Words are split at white space and give at most one byte each. A number keeps its low byte:
    // 1B2 gives B2 and -1 gives FF. Reading ends at the first character that does not fit and the
    // rest of the word is dropped, so "1B,2C" gives only 1B and "1g" gives 01. A bare "0x" counts
    // as 0, while a word that starts with no number, such as "zz" or "-", gives nothing. The last
    // case is cut at 128 bytes.
    const SubCase cases[] = {
        { "1B 45 0x0D zz 7F", { 0x1B, 0x45, 0x0D, 0x7F } },
        { "1B2", { 0xB2 } },
        { "1B,2C", { 0x1B } },
        { "", {} },
        { " \t ", {} },
        { "zz qq", {} },
        { "\t1b\r\n2c  ", { 0x1B, 0x2C } },
        { "0x 0XfF 0xg", { 0x00, 0xFF, 0x00 } },
        { "-1 +1 - 1B", { 0xFF, 0x01, 0x1B } },
        { "123456789AB", { 0xAB } },
        { "x1 g1 1g", { 0x01 } },
        { many.c_str(), firstBytes(128) },
    };
    for (const auto& c : cases) {
        // Left uninitialised, so only the first n bytes may be looked at.
        unsigned char out[kMaxSubCommandBytes];
        const int n = ParseSubCommand(QString::fromUtf8(c.text), out);
        EXPECT_EQ(Bytes(out, out + n), c.expect) << '"' << c.text << '"';
    }
}

// ---------------------------------------------------------------- configuration files

struct Value
{
    std::string section;
    std::string key;
    std::string value;
};

// A prnflash.cfg with the values stored as `encoding` says.
void writeConfig(const std::filesystem::path& path, int encoding, const std::vector<Value>& values)
{
    // The Encoding key itself is written in plain digits in both modes; only the values that
    // follow are encoded.
    std::string text = "[General]\nEncoding=" + std::to_string(encoding) + "\n";
    std::string section;
    for (const auto& v : values) {
        // A header is written only when the section changes from the value before, so the values
        // of one section must stand next to each other in the list; otherwise its header would
        // appear twice.
        if (v.section != section)
            text += "[" + (section = v.section) + "]\n";
        const std::string stored = encoding == 0
            ? v.value
            : EncodeConfigValue(reinterpret_cast<const unsigned char*>(v.value.data()),
                                static_cast<int>(v.value.size()))
                  .toStdString();
        text += v.key + "=" + stored + "\n";
    }
    testsupport::writeFile(path, text);
}

// Fills the file with i * 7 + 3 cut to a byte: 3, 10, 17 and so on. Neighbouring bytes differ, so
// a lost or doubled byte shows in a comparison; n = 0 makes an empty file.
void writeBytes(const std::filesystem::path& path, std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7 + 3);
    testsupport::writeFile(path, s);
}

// The parameter is the value of the Encoding key, so each test runs once with plain and once with
// encoded values and mostly expects the same result.
class PackageFiles : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        // The tables below rely on these sizes: 5000 and 10 bytes and an empty file. The folder
        // "sub" stands in for a name that exists but is not a file.
        writeBytes(dir / "a.bin", 5000);
        writeBytes(dir / "b.bin", 10);
        writeBytes(dir / "empty.bin", 0);
        std::filesystem::create_directory(dir / "sub");
    }
    // Each call overwrites the one prnflash.cfg in the temporary folder and then reads it, so a
    // test can go through many configurations.
    ConfigSource source(const std::vector<Value>& values)
    {
        writeConfig(dir / "prnflash.cfg", GetParam(), values);
        return ConfigSource::read(GetParam(), q(dir / "prnflash.cfg"));
    }
    QString moduleDir() const { return q(dir.path()); }

    testsupport::TempDir dir;
};

TEST_P(PackageFiles, EntryHoldsItsSectionWithBounds)
{
    std::vector<Value> values = {
        { "Fw0", "Content", "MCUFW" },     { "Fw0", "Version", "01.02.03" },
        { "Fw0", "PostDelay", "1500" },    { "Fw0", "SubCmdCnt", "3" },
        { "Fw0", "Cmd0", "1B 45" },        { "Fw0", "Cmd0_PostDelay", "100" },
        { "Fw0", "Cmd1", "zz" },           { "Fw0", "Cmd2", hundredsOfNumbers() },
        { "Fw0", "Cmd2_PostDelay", "-5" }, { "Fw1", "SubCmdCnt", "40" },
        { "Fw1", "Cmd31", "AA" },          { "Fw1", "Cmd32", "BB" },
        { "Fw2", "SubCmdCnt", "-3" },      { "Fw2", "Cmd0", "AA" },
    };
    const ConfigSource src = source(values);

    // One entry is reused for all three sections, so anything left over from an earlier load would
    // show: CmdLen[0] is 2 after Fw0 and must be 0 after Fw2.
    FirmwareEntry e;
    ASSERT_TRUE(LoadFirmwareEntry(src, 0, e));
    EXPECT_EQ(e.Content, "MCUFW");
    EXPECT_EQ(e.Version, "01.02.03");
    EXPECT_EQ(e.PostDelay, 1500);
    ASSERT_EQ(e.SubCmdCnt, 3);
    EXPECT_EQ(Bytes(e.Cmd[0], e.Cmd[0] + e.CmdLen[0]), (Bytes { 0x1B, 0x45 }));
    EXPECT_EQ(e.CmdPostDelay[0], 100);
    EXPECT_EQ(e.CmdLen[1], 0);
    // 200 numbers take 600 bytes: more than an encoded value holds, so the
    // encoded file yields the empty default there.
    EXPECT_EQ(Bytes(e.Cmd[2], e.Cmd[2] + e.CmdLen[2]), GetParam() == 0 ? firstBytes(128) : Bytes {});
    EXPECT_EQ(e.CmdPostDelay[2], -5);

    ASSERT_TRUE(LoadFirmwareEntry(src, 1, e));
    EXPECT_EQ(e.Content, "GeneralFW"); // the default, also where it does not decode
    // The default version is compared for the plain file only; for the encoded one the test
    // expects nothing in particular.
    if (GetParam() == 0) {
        EXPECT_EQ(e.Version, "00.00.00");
    }
    // The declared 40 is cut to the room in the arrays, and index 31 is still loaded. The -3 of
    // the next section becomes 0, so its Cmd0 is not taken.
    EXPECT_EQ(e.SubCmdCnt, kMaxSubCommands);
    EXPECT_EQ(e.CmdLen[31], 1);
    EXPECT_EQ(e.Cmd[31][0], 0xAA);

    ASSERT_TRUE(LoadFirmwareEntry(src, 2, e));
    EXPECT_EQ(e.SubCmdCnt, 0);
    EXPECT_EQ(e.CmdLen[0], 0);

    EXPECT_FALSE(LoadFirmwareEntry(src, -1, e));
}

// One configuration and what loading it must give: a size for each row in section order, their
// sum, and 1 or 0 for a complete package.
struct PackageCase
{
    const char* name;
    std::vector<Value> values;
    int fwCount;
    std::vector<qint64> sizes;
    qint64 total;
    int complete;
};

TEST_P(PackageFiles, SizesAndCompleteness)
{
    const std::string longName(80, 'n');
    // A declared FileSize is taken without looking at the file; otherwise the size on disk counts,
    // and a missing file, a folder or no name gives 0. One row of size 0 or less makes the package
    // incomplete, but the sum still covers all rows: 5000 + 0 + 10 = 5010. A negative size is kept
    // as it is, in the row and in the sum. A count that is zero, negative or over the limit gives
    // no rows at all.
    const PackageCase cases[] = {
        { "declared size wins over the file",
          { { "Fw0", "FileName", "a.bin" }, { "Fw0", "FileSize", "1000" }, { "Fw1", "FileName", "b.bin" } },
          2,
          { 1000, 10 },
          1010,
          1 },
        { "missing file among several",
          { { "Fw0", "FileName", "a.bin" },
            { "Fw1", "FileName", "gone.bin" },
            { "Fw2", "FileName", "b.bin" } },
          3,
          { 5000, 0, 10 },
          5010,
          0 },
        { "declared size needs no file",
          { { "Fw0", "FileName", "gone.bin" }, { "Fw0", "FileSize", "77" } },
          1,
          { 77 },
          77,
          1 },
        { "empty file",
          { { "Fw0", "FileName", "a.bin" }, { "Fw1", "FileName", "empty.bin" } },
          2,
          { 5000, 0 },
          5000,
          0 },
        { "no file name", { { "Fw0", "ReleaseDate", "2024-01-01" } }, 1, { 0 }, 0, 0 },
        { "a folder is no file", { { "Fw0", "FileName", "sub" } }, 1, { 0 }, 0, 0 },
        { "negative declared size",
          { { "Fw0", "FileName", "a.bin" }, { "Fw0", "FileSize", "-5" } },
          1,
          { -5 },
          -5,
          0 },
        { "no sections", { { "Fw0", "FileName", "a.bin" } }, 0, {}, 0, 0 },
        { "negative count", { { "Fw0", "FileName", "a.bin" } }, -2, {}, 0, 0 },
        { "count beyond the limit", { { "Fw0", "FileName", "a.bin" } }, kMaxFirmwareFiles + 1, {}, 0, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const FirmwarePackage p = LoadFirmwarePackage(source(c.values), moduleDir(), c.fwCount);
        std::vector<qint64> sizes;
        for (const auto& row : p.rows)
            sizes.push_back(row.size);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(p.totalSize, c.total);
        EXPECT_EQ(p.packageComplete, c.complete);
    }

    // Texts that are too long are cut, not refused: 80 characters of file name become 63 and 40 of
    // the date become 31. The declared size spares the test a file of that name.
    const FirmwarePackage p = LoadFirmwarePackage(source({ { "Fw0", "FileName", longName },
                                                           { "Fw0", "FileSize", "1" },
                                                           { "Fw0", "ReleaseDate", std::string(40, 'd') } }),
                                                  moduleDir(), 1);
    ASSERT_EQ(p.rows.size(), 1u);
    EXPECT_EQ(p.rows[0].FileName, QString(63, u'n'));
    EXPECT_EQ(p.rows[0].ReleaseDate, QString(31, u'd'));
}

TEST_P(PackageFiles, McuEntryChoosesByVariantCode)
{
    writeBytes(dir / "b1.bin", 3);
    // The lower-case "mcufw" must work like "MCUFW". The second section has a FileName_B1 key as
    // well, but no such content, so that key must be ignored.
    const ConfigSource src = source({
        { "Fw0", "FileName", "a.bin" },
        { "Fw0", "Content", "mcufw" },
        { "Fw0", "FileName_B1", "b1.bin" },
        { "Fw1", "FileName", "b.bin" },
        { "Fw1", "FileName_B1", "b1.bin" },
    });
    const FirmwarePackage p = LoadFirmwarePackage(src, moduleDir(), 2);
    ASSERT_EQ(p.rows.size(), 2u);
    // With no matching key the expected path is just the module folder with its slash, which
    // open() refuses because it is not a regular file.
    const QString d = moduleDir() + "/";
    struct Case
    {
        int row;
        // The first two characters choose the key, so "B1xyz" leads to FileName_B1, and a shorter
        // code matches nothing. The view is given a length of 3 for the code with a zero byte
        // inside, as it would otherwise end there; that literal is split because \01 would be read
        // as one octal character.
        std::string_view code;
        QString path;
        bool opens;
    } cases[] = {
        { 0, "B1xyz", d + "b1.bin", true },
        { 0, "b1", d + "b1.bin", true }, // keys compare without regard to case
        { 0, "Z9", d, false }, // no key for that code: nothing to open
        { 0, "B", d, false },
        { 0,
          std::string_view("B\0"
                           "1",
                           3),
          d, false },
        { 0, "", d, false },
        { 1, "B1", d + "b.bin", true }, // not an MCUFW entry: the code does not matter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code));
        const QString path
            = ChooseFirmwareFile(src, moduleDir(), c.row, p.rows[static_cast<std::size_t>(c.row)], c.code);
        EXPECT_EQ(path, c.path);
        FirmwareFile f;
        EXPECT_EQ(f.open(path), c.opens);
    }
}

INSTANTIATE_TEST_SUITE_P(Encoding, PackageFiles, ::testing::Values(0, 1),
                         [](const auto& p) { return p.param == 0 ? "Plain" : "Encoded"; });

// ---------------------------------------------------------------- blocks

struct BlockCase
{
    std::size_t size;
    // The length of every block in the order sent, including a final 0 where one is due.
    std::vector<int> blocks;
};

// GoogleTest finds this function through the namespace of its argument, so it has to stay beside
// BlockCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const BlockCase& c, std::ostream* os)
{
    *os << c.size << " bytes";
}

class FileBlocks : public ::testing::TestWithParam<BlockCase>
{
};

TEST_P(FileBlocks, EndsWithAShortPossiblyEmptyBlock)
{
    const BlockCase& c = GetParam();
    testsupport::TempDir dir;
    writeBytes(dir / "fw.bin", c.size);
    // Compared again after the inner scope, where the FirmwareFile has been destroyed, to prove
    // that its destructor closes the descriptor.
    const int fdsBefore = testsupport::countOpenFds();
    {
        FirmwareFile file;
        ASSERT_TRUE(file.open(q(dir / "fw.bin")));
        EXPECT_EQ(file.size(), static_cast<qint64>(c.size));
        std::vector<int> calls;
        Bytes received;
        // Accepts everything and says so by returning len; each call is one block, so the recorded
        // lengths show how the file was divided.
        const StreamSink sink = [&](const unsigned char* data, int len) {
            calls.push_back(len);
            received.insert(received.end(), data, data + len);
            return len;
        };
        int blocks = 0;
        EXPECT_EQ(SendFileBlocks(file, sink, [&](int, int) { ++blocks; }), BlockResult::Ok);
        EXPECT_EQ(calls, c.blocks);
        EXPECT_EQ(blocks, static_cast<int>(c.blocks.size()));
        const std::string content = testsupport::readFile(dir / "fw.bin");
        EXPECT_EQ(received, Bytes(content.begin(), content.end()));
        EXPECT_TRUE(file.finished());
        unsigned char block[kFirmwareBlockSize];
        // The end is -1 and not 0, because 0 is the valid length of an empty last block.
        EXPECT_EQ(file.readBlock(block), -1) << "read past the last block";
    }
    EXPECT_EQ(testsupport::countOpenFds(), fdsBefore);
}

// The sizes lie around the block limit. A file that fills its blocks exactly gets an extra empty
// one, so 4096 gives 4096 and 0, while 4097 gives 4096 and 1.
INSTANTIATE_TEST_SUITE_P(Sizes, FileBlocks,
                         ::testing::Values(BlockCase { 0, { 0 } }, BlockCase { 1, { 1 } },
                                           BlockCase { 4095, { 4095 } }, BlockCase { 4096, { 4096, 0 } },
                                           BlockCase { 4097, { 4096, 1 } },
                                           BlockCase { 8192, { 4096, 4096, 0 } }),
                         [](const auto& p) { return "Bytes" + std::to_string(p.param.size); });

TEST(FileBlocks, OnlyRegularFilesOpen)
{
    testsupport::TempDir dir;
    // Nobody opens the other end, so an ordinary blocking open for reading would wait here without
    // end.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const int fdsBefore = testsupport::countOpenFds();
    FirmwareFile file;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(file.open(q(dir / "fifo"))) << "a FIFO would block the reader";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(file.open(q(dir.path())));
    EXPECT_FALSE(file.open(q(dir / "missing")));
    EXPECT_FALSE(file.open(QString()));
    EXPECT_FALSE(file.isOpen());
    // A refused open must not leave a descriptor behind, even though the same object was tried
    // four times.
    EXPECT_EQ(testsupport::countOpenFds(), fdsBefore);
}

TEST(FileBlocks, ShortWriteStopsTheFile)
{
    testsupport::TempDir dir;
    writeBytes(dir / "fw.bin", 3 * 4096);
    FirmwareFile file;
    ASSERT_TRUE(file.open(q(dir / "fw.bin")));
    int calls = 0;
    int blocks = 0;
    // The second call takes 4095 of 4096 bytes. A short block counts as a failure and is not
    // completed, so the third block is never offered, and only the first reaches the progress
    // callback.
    const StreamSink sink = [&](const unsigned char*, int len) { return ++calls == 2 ? len - 1 : len; };
    EXPECT_EQ(SendFileBlocks(file, sink, [&](int, int) { ++blocks; }), BlockResult::WriteFailed);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(blocks, 1);
}

TEST(Trailers, ValuesAndPartialWrites)
{
    EXPECT_EQ(kTrailerNext, (Trailer { 0xAA, 0x55, 0x55, 0xAA }));
    EXPECT_EQ(kTrailerLast, (Trailer { 0, 0, 0, 0 }));
    EXPECT_EQ(kTrailerGiveUp, (Trailer { 0xFF, 0xFF, 0xFF, 0xFF }));

    struct Case
    {
        const char* name;
        // Once the list is used up the sink returns 0, which ends the writing like any other
        // stall.
        std::vector<int> takes; // what each sink call accepts (capped by what is offered)
        int expect;
    } cases[] = {
        { "all at once", { 4 }, 4 },
        { "one byte at a time", { 1, 1, 1, 1 }, 4 },
        { "stalls after two", { 2, 0 }, 2 },
        { "fails at once", { -1 }, 0 },
        { "claims more than offered", { 3, 9 }, 4 },
    };
    for (const auto& c : cases) {
        Bytes got;
        std::size_t call = 0;
        const StreamSink sink = [&](const unsigned char* data, int len) {
            const int take = call < c.takes.size() ? c.takes[call++] : 0;
            // Stores no more than was offered but returns the raw figure. In the last case 3 bytes
            // are taken, 1 is left and the sink claims 9: the result must be 4, not 12.
            got.insert(got.end(), data, data + std::max(0, std::min(take, len)));
            return take;
        };
        EXPECT_EQ(WriteFully(sink, kTrailerNext.data(), 4), c.expect) << c.name;
        // The bytes received must be an unbroken start of the trailer, so each new attempt has to
        // go on where the last one ended.
        EXPECT_EQ(got, Bytes(kTrailerNext.begin(), kTrailerNext.begin() + c.expect)) << c.name;
    }
}

// ---------------------------------------------------------------- pauses and sub-commands

long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

TEST(Pause, SlicesEndSoonAfterAStop)
{
    std::atomic<int> stop { 0 };
    auto start = std::chrono::steady_clock::now();
    // A pause of zero or less is over at once and counts as completed; the stop flag may also be
    // null.
    EXPECT_TRUE(PauseSliced(-500, &stop));
    EXPECT_TRUE(PauseSliced(0, nullptr));
    EXPECT_LT(msSince(start), 100);

    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(PauseSliced(300, &stop));
    // The lower bound sits 10 ms under the requested 300 to leave some tolerance in the timing.
    EXPECT_GE(msSince(start), 290);

    // Stopped 200 ms into a 6 s pause: the first slice is finished, no more.
    start = std::chrono::steady_clock::now();
    // The thread holds a reference to stop, which is declared earlier and so outlives it; jthread
    // joins by itself at the end of the test.
    std::jthread canceller([&stop] {
        std::this_thread::sleep_for(200ms);
        stop = 1;
    });
    EXPECT_FALSE(PauseSliced(6000, &stop));
    const long long took = msSince(start);
    // The flag goes up after 200 ms but is only seen when the running slice ends, hence a lower
    // bound far above 200. The upper one is half of the full pause.
    EXPECT_GE(took, 950);
    EXPECT_LT(took, 3000);
}

// Four commands of 2, 0, 1 and 3 bytes; the empty one stands for a command that did not parse. The
// delays keep the defaults of FirmwareEntry.
FirmwareEntry entryWithCommands()
{
    FirmwareEntry e;
    e.SubCmdCnt = 4;
    const Bytes cmds[] = { { 0x1B, 0x45 }, {}, { 0x0D }, { 0x7F, 0x7E, 0x7D } };
    for (int k = 0; k < 4; ++k) {
        e.CmdLen[k] = static_cast<int>(cmds[k].size());
        std::copy(cmds[k].begin(), cmds[k].end(), e.Cmd[k]);
    }
    return e;
}

TEST(EntryTail, SendsCommandsInOrderAndSkipsEmptyOnes)
{
    const FirmwareEntry e = entryWithCommands();
    std::vector<Bytes> sent;
    const StreamSink sink = [&](const unsigned char* data, int len) {
        // One element per call keeps the borders between commands visible, so joined or divided
        // commands would fail the comparison.
        sent.emplace_back(data, data + len);
        return len;
    };
    EXPECT_EQ(SendEntryTail(e, sink, nullptr), TailResult::Done);
    EXPECT_EQ(sent, (std::vector<Bytes> { { 0x1B, 0x45 }, { 0x0D }, { 0x7F, 0x7E, 0x7D } }));
}

TEST(EntryTail, FailedCommandEndsOrContinuesAsTheCallerSays)
{
    const FirmwareEntry e = entryWithCommands();
    int calls = 0;
    // Refuses only the first call. The counter is shared with the test, so it must go back to 0
    // before the second run or nothing would fail there.
    const StreamSink failFirst = [&](const unsigned char*, int len) { return ++calls == 1 ? 0 : len; };
    std::vector<int> failed;

    EXPECT_EQ(SendEntryTail(e, failFirst, nullptr), TailResult::Failed);
    EXPECT_EQ(calls, 1);

    calls = 0;
    EXPECT_EQ(SendEntryTail(e, failFirst, nullptr,
                            [&](int k) {
                                // Receives the index of the failed command in the entry. Returning
                                // true lets the rest go out, yet the result stays Failed; without
                                // a callback the first failure ends the sending.
                                failed.push_back(k);
                                return true;
                            }),
              TailResult::Failed);
    EXPECT_EQ(calls, 3) << "the other commands still follow";
    EXPECT_EQ(failed, std::vector<int> { 0 });
}

TEST(EntryTail, StopSkipsCommandsAfterAtMostOneSlice)
{
    FirmwareEntry e = entryWithCommands();
    e.PostDelay = 4000;
    // Set before the call, so the 4 s delay may run for one slice at most, and no command may
    // follow it.
    std::atomic<int> stop { 1 };
    int calls = 0;
    const StreamSink sink = [&](const unsigned char*, int len) {
        ++calls;
        return len;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendEntryTail(e, sink, &stop), TailResult::Stopped);
    EXPECT_LT(msSince(start), 2500);
    EXPECT_EQ(calls, 0);

    e.PostDelay = 0;
    // With no delay to notice the flag, it must still be checked before the first command.
    EXPECT_EQ(SendEntryTail(e, sink, &stop), TailResult::Stopped);
    EXPECT_EQ(calls, 0);

    // A counted entry beyond the arrays' room is bounded too.
    e.SubCmdCnt = 1000;
    // Both the count and this length exceed the arrays, so reading them unchecked would run past
    // their end. The length is cut to kMaxSubCommandBytes, and the unused slots are empty and
    // skipped, which leaves three calls.
    e.CmdLen[0] = 5000;
    std::vector<int> lengths;
    const StreamSink record = [&](const unsigned char*, int len) {
        lengths.push_back(len);
        return len;
    };
    EXPECT_EQ(SendEntryTail(e, record, nullptr), TailResult::Done);
    EXPECT_EQ(lengths, (std::vector<int> { kMaxSubCommandBytes, 1, 3 }));
}

} // namespace
