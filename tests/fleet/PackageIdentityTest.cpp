/*
 * Checks that packageIdentity turns an ordered list of files into one hex digest, a SHA-256 over
 * the files' raw digests, and fails with a message when it cannot. Each test writes its own files
 * into a TempDir. The form taking a list of paths is held against fixed values first; the last
 * test then uses it as the reference for the form taking a config path and a PackageCopy.
 */
#include "TestSupport.h"

#include <QCryptographicHash>
#include <fleet/PackageIdentity.h>
#include <gtest/gtest.h>
#include <transfer/PackageCopy.h>

using fleet::packageIdentity;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The expected values were computed outside this code:
// sha256sum each file, join the digests as bytes, sha256sum that.
TEST(PackageIdentity, MatchesAnIndependentDigestAndDependsOnOrder)
{
    TempDir dir;
    writeFile(dir / "prnflash.cfg", "[General]\nFwCount=1\n");
    writeFile(dir / "fw1.bin", "abc");
    std::string big;
    // The pattern repeats every 251 bytes, which divides no power of two, so blocks of such a size
    // differ from their neighbours and one skipped, repeated or swapped changes the digest.
    for (int i = 0; i < 200000; ++i) // crosses the read block more than once
        big += static_cast<char>(i % 251);
    writeFile(dir / "big.bin", big);
    writeFile(dir / "empty.bin", "");

    const struct
    {
        std::vector<std::filesystem::path> files;
        const char* expected;
    } cases[] = {
        { { dir / "prnflash.cfg", dir / "fw1.bin" },
          "73dab6da6708be3d2a0119ffad28195d6dc83cd7b0c342f055ee33de30b5d409" },
        { { dir / "fw1.bin", dir / "prnflash.cfg" },
          "94e1d0a30b5906be024ae6c680117bc615ae2d7045703a290e47f3eafd970de8" },
        { { dir / "big.bin" }, "d066a299e32052ff18dafcdcf42dbef4fd16677a6070a20897e7574ef6b8bc45" },
        { { dir / "empty.bin" }, "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456" },
    };
    for (const auto& c : cases) {
        const auto id = packageIdentity(c.files);
        ASSERT_TRUE(id) << id.error;
        EXPECT_EQ(*id, c.expected) << c.files.front();
    }
}

// Both lists join to "abc", so hashing the contents in one run would make them equal. Hashing each
// file first keeps the boundary: "ab" + "c" is not "a" + "bc".
TEST(PackageIdentity, AByteMovedBetweenFilesChangesIt)
{
    TempDir dir;
    writeFile(dir / "a1", "ab");
    writeFile(dir / "b1", "c");
    writeFile(dir / "a2", "a");
    writeFile(dir / "b2", "bc");
    const auto first = packageIdentity({ dir / "a1", dir / "b1" });
    const auto second = packageIdentity({ dir / "a2", dir / "b2" });
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
}

TEST(PackageIdentity, FailsNamingWhatCannotBeRead)
{
    TempDir dir;
    writeFile(dir / "prnflash.cfg", "x");
    std::filesystem::create_directory(dir / "folder");
    const struct
    {
        std::vector<std::filesystem::path> files;
        std::string named;
    } cases[] = {
        { { dir / "prnflash.cfg", dir / "missing.bin" }, (dir / "missing.bin").string() },
        { { dir / "folder" }, (dir / "folder").string() },
        { {}, "" },
    };
    for (const auto& c : cases) {
        const auto id = packageIdentity(c.files);
        EXPECT_FALSE(id);
        EXPECT_FALSE(id.error.empty());
        // The empty list has no file to name: its c.named is "", which find() matches at 0, so for
        // that case only the non-empty message counts.
        EXPECT_NE(id.error.find(c.named), std::string::npos) << id.error;
    }
}

// The identity from the package's copy is the one from its files, so the
// history recorded before keeps matching; a file the copy lacks is named.
TEST(PackageIdentity, FromTheCopyIsTheIdentityOfItsFiles)
{
    TempDir dir;
    writeFile(dir / "a.bin", std::string(10000, 'a'));
    writeFile(dir / "b.bin", "b");
    const std::string digestOfA
        = QCryptographicHash::hash(QByteArray(10000, 'a'), QCryptographicHash::Sha256).toHex().toStdString();
    // Each call overwrites the same prnflash.cfg, so whatever reads that file for the first copy,
    // as fromFiles does, must run before the second call.
    const auto copyOf = [&](const std::string& cfg) {
        writeFile(dir / "prnflash.cfg", cfg);
        return PackageCopy::make(
            ConfigSource::read(0, QString::fromStdString((dir / "prnflash.cfg").string())),
            QString::fromStdString(dir.path().string()), 3);
    };
    // a.bin covered by a digest, b.bin not, and named twice.
    const PackageCopy copy = copyOf("[General]\nFwCount=3\n[Fw0]\nFileName=a.bin\nSHA256=" + digestOfA
                                    + "\n[Fw1]\nFileName=b.bin\n[Fw2]\nFileName=b.bin\n");
    ASSERT_TRUE(copy.check().ok());
    const auto fromCopy = packageIdentity(dir / "prnflash.cfg", copy);
    // b.bin is listed twice because two sections name it: the identity follows the config's
    // entries, not the distinct files.
    const auto fromFiles
        = packageIdentity({ dir / "prnflash.cfg", dir / "a.bin", dir / "b.bin", dir / "b.bin" });
    ASSERT_TRUE(fromCopy && fromFiles) << fromCopy.error;
    EXPECT_EQ(*fromCopy, *fromFiles);

    const auto missing
        = packageIdentity(dir / "prnflash.cfg",
                          copyOf("[General]\nFwCount=2\n[Fw0]\nFileName=a.bin\n[Fw1]\nFileName=gone.bin\n"));
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.error.find((dir / "gone.bin").string()), std::string::npos) << missing.error;
}

} // namespace
