// The package's private copy: what is checked is what every printer is sent,
// whatever happens to the folder after the copy, and a file that changes while
// it is copied is refused.
#include "transfer/PackageCopy.h"

#include "PackageTestData.h"
#include "TestSupport.h"
#include "transfer/SendCore.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using packagetest::bytes;
using packagetest::hexOf;
using packagetest::q;

// Takes everything it is given.
class Recorder : public SendChannel
{
public:
    bool open() override { return true; }
    int write(const unsigned char* data, int len) override
    {
        stream.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
        return len;
    }
    bool finish() override { return true; }
    void close() override { }
    std::string stream;
};

// A package of one file, fw.bin, with or without its digest.
struct OneFile
{
    testsupport::TempDir dir;
    std::string original;
    fs::path file() const { return dir / "fw.bin"; }

    OneFile(std::size_t size, bool digest)
        : original(bytes(size, 5))
    {
        testsupport::writeFile(file(), original);
        // Older than the copy, as a package file is: a write during the copy
        // then moves its modification time.
        const timespec past[2] = { { 1'000'000'000, 0 }, { 1'000'000'000, 0 } };
        ::utimensat(AT_FDCWD, file().c_str(), past, 0);
        testsupport::writeFile(dir / "prnflash.cfg",
                               "[General]\nEncoding=0\nFwCount=1\n[Fw0]\nFileName=fw.bin\n"
                                   + (digest ? "SHA256=" + hexOf(original) + "\n" : std::string()));
    }
    PackageCopy copy(const PackageCopy::Progress& progress = {}) const
    {
        return PackageCopy::make(ConfigSource::read(0, q(dir / "prnflash.cfg")), q(dir.path()), 1, progress);
    }
    // The stream a printer receives from `copy`, path as the senders name it.
    std::string sent(const PackageCopy& copy, const QString& path) const
    {
        PackageSend package;
        package.fileCount = 1;
        package.copy = &copy;
        package.filePath = [&](int) { return path; };
        package.pauseAfterFile = std::chrono::milliseconds(0);
        Recorder printer;
        SendObserver quiet;
        const SendOutcome out = SendPackage(printer, package, quiet);
        return out.failure == SendFailure::None ? printer.stream
                                                : "failed at step " + std::to_string(int(out.step));
    }
    std::string sent(const PackageCopy& copy) const { return sent(copy, q(file())); }
};

struct Mutation
{
    const char* name;
    std::function<void(const fs::path& file)> apply;
};

void PrintTo(const Mutation& m, std::ostream* os)
{
    *os << m.name;
}

const std::vector<Mutation> kMutations {
    { "written_in_place",
      [](const fs::path& f) {
          const int fd = ::open(f.c_str(), O_WRONLY);
          const std::string other = bytes(4096, 9);
          const auto at = static_cast<off_t>(fs::file_size(f) - 5000); // near the end: not yet copied
          ASSERT_EQ(::pwrite(fd, other.data(), other.size(), at), static_cast<ssize_t>(other.size()));
          ::close(fd);
      } },
    { "truncated", [](const fs::path& f) { fs::resize_file(f, 1000); } },
    { "grown", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) + 100000); } },
    { "replaced_by_rename",
      [](const fs::path& f) {
          testsupport::writeFile(f.string() + ".new", bytes(300000, 7));
          fs::rename(f.string() + ".new", f);
      } },
    { "removed", [](const fs::path& f) { fs::remove(f); } },
};

class AfterTheCopy : public ::testing::TestWithParam<Mutation>
{
};

// Every printer gets the checked bytes, however the file changed afterwards.
TEST_P(AfterTheCopy, EveryPrinterGetsTheCheckedBytes)
{
    const OneFile pkg(300000, true);
    const PackageCopy copy = pkg.copy();
    ASSERT_TRUE(copy.check().ok());
    // Compared by digest: a failure shows two lines, not 300000 bytes.
    const std::string expected = hexOf(pkg.original + std::string(4, '\0'));
    EXPECT_EQ(hexOf(pkg.sent(copy)), expected) << "first printer";
    GetParam().apply(pkg.file());
    EXPECT_EQ(hexOf(pkg.sent(copy)), expected) << "a printer after the change";
}

INSTANTIATE_TEST_SUITE_P(Changes, AfterTheCopy, ::testing::ValuesIn(kMutations),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct DuringCase
{
    Mutation mutation;
    bool digest;
    PackageFileProblem problem;
};

void PrintTo(const DuringCase& c, std::ostream* os)
{
    *os << c.mutation.name << (c.digest ? " with digest" : " without digest");
}

class DuringTheCopy : public ::testing::TestWithParam<DuringCase>
{
};

// A change after the first block of the copy: with a digest the copy no longer
// matches it; without one the file's length or times tell. A file replaced by
// rename leaves the copy whole (the old file's bytes): its digest still
// matches, but without one the old file's change time is all there is to go by.
TEST_P(DuringTheCopy, AChangedFileFailsTheCheck)
{
    const DuringCase& c = GetParam();
    const OneFile pkg(std::size_t { 5 } << 20, c.digest); // copied in several pieces
    bool changed = false;
    const PackageCopy copy = pkg.copy([&](const PackageCopy::File&, std::uint64_t) {
        if (!std::exchange(changed, true))
            c.mutation.apply(pkg.file());
    });
    EXPECT_TRUE(changed);
    EXPECT_EQ(copy.check().problem, c.problem) << copy.check().path.toStdString();
    if (c.problem == PackageFileProblem::None) {
        EXPECT_EQ(hexOf(pkg.sent(copy)), hexOf(pkg.original + std::string(4, '\0')));
        return;
    }
    EXPECT_EQ(copy.check().path, q(pkg.file()));
    EXPECT_EQ(copy.check().index, 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, DuringTheCopy,
                         ::testing::Values(DuringCase { kMutations[0], true, PackageFileProblem::Mismatch },
                                           DuringCase { kMutations[0], false, PackageFileProblem::Changed },
                                           DuringCase { kMutations[1], true, PackageFileProblem::Mismatch },
                                           DuringCase { kMutations[1], false, PackageFileProblem::Changed },
                                           DuringCase { kMutations[2], true, PackageFileProblem::Mismatch },
                                           DuringCase { kMutations[2], false, PackageFileProblem::Changed },
                                           DuringCase { kMutations[3], true, PackageFileProblem::None },
                                           DuringCase { kMutations[3], false, PackageFileProblem::Changed }),
                         [](const auto& testInfo) {
                             return std::string(testInfo.param.mutation.name)
                                 + (testInfo.param.digest ? "_with_digest" : "_without_digest");
                         });

// The sender opens nothing from the disk: a path the package does not name,
// and a named file that was missing when the copy was made, fail as files that
// do not open, although both are on the disk now.
TEST(PackageCopy, APathOutsideTheCopyIsNeverRead)
{
    const OneFile pkg(5000, false);
    testsupport::writeFile(pkg.dir / "other.bin", "other");
    fs::rename(pkg.file(), pkg.dir / "away.bin");
    const PackageCopy copy = pkg.copy();
    EXPECT_TRUE(copy.check().ok()) << "no digest covers the missing file";
    fs::rename(pkg.dir / "away.bin", pkg.file());
    const std::string openFailed = "failed at step " + std::to_string(int(SendStep::OpenFile));
    EXPECT_EQ(pkg.sent(copy, q(pkg.dir / "other.bin")), openFailed);
    EXPECT_EQ(pkg.sent(copy), openFailed);
    EXPECT_EQ(copy.errorOf(q(pkg.file())), ENOENT);
}

// Once per file, whichever sections name it; a variant's file is covered by
// its own key.
TEST(PackageCopy, SaysOncePerFileThatNoDigestCoversIt)
{
    testsupport::TempDir dir;
    for (const char* name : { "a.bin", "b.bin", "eu.bin", "us.bin" })
        testsupport::writeFile(dir / name, name);
    testsupport::writeFile(dir / "prnflash.cfg",
                           "[General]\nEncoding=0\nFwCount=3\n[Fw0]\nFileName=a.bin\nSHA256=" + hexOf("a.bin")
                               + "\n[Fw1]\nFileName=b.bin\n[Fw2]\nContent=MCUFW\nFileName=b.bin\n"
                                 "FileName_EU=eu.bin\nFileName_US=us.bin\nSHA256_eu="
                               + hexOf("eu.bin") + "\n");
    const PackageCopy copy
        = PackageCopy::make(ConfigSource::read(0, q(dir / "prnflash.cfg")), q(dir.path()), 3);
    ASSERT_TRUE(copy.check().ok());
    std::vector<std::string> notes;
    for (const QString& n : copy.uncheckedNotes())
        notes.push_back(n.toStdString());
    EXPECT_EQ(notes,
              (std::vector<std::string> { "b.bin has no SHA256 in prnflash.cfg and cannot be checked",
                                          "us.bin has no SHA256 in prnflash.cfg and cannot be checked" }));
    EXPECT_EQ(copy.paths().size(), 5U) << "b.bin is named twice";
    EXPECT_EQ(copy.files().size(), 4U) << "and copied once";
}

// No descriptor of the copy, its own included, can change it.
TEST(SealedCopy, NothingCanChangeIt)
{
    const OneFile pkg(10000, false);
    const PackageCopy copy = pkg.copy();
    const platform::SealedCopy* sealed = copy.find(q(pkg.file()));
    ASSERT_NE(sealed, nullptr);
    EXPECT_EQ(sealed->size(), 10000U);
    EXPECT_LT(::pwrite(sealed->fd(), "x", 1, 0), 0);
    EXPECT_LT(::ftruncate(sealed->fd(), 0), 0);
    EXPECT_LT(::ftruncate(sealed->fd(), 20000), 0);
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, sealed->fd(), 0), MAP_FAILED);
    EXPECT_LT(::fcntl(sealed->fd(), F_ADD_SEALS, 0), 0) << "the seals themselves are sealed";
    const std::string proc = "/proc/self/fd/" + std::to_string(sealed->fd());
    const int other = ::open(proc.c_str(), O_WRONLY | O_CLOEXEC);
    if (other >= 0) {
        EXPECT_LT(::write(other, "x", 1), 0);
        ::close(other);
    }
    std::string back(10000, '\0');
    EXPECT_EQ(sealed->readAt(0, back.data(), back.size()), 10000);
    EXPECT_EQ(back, pkg.original);
}

} // namespace
