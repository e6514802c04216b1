/*
 * Lists the files a package names, computes and parses SHA-256 digests, and words the problems a
 * check can find. Names come from the same FwN sections the senders use, and files are hashed
 * through FirmwareFile, in the same blocks as they are sent.
 */
#include "transfer/PackageCheck.h"

#include "transfer/FirmwarePackage.h"

#include <algorithm>
#include <array>
#include <platform/Sha256.h>
#include <platform/TextScan.h>
#include <string>
#include <vector>

namespace {

constexpr int kNameChars = 64; // as the senders read FileName
constexpr int kDigestDigits = 64;

// An absent key reads as an empty string.
QString readValue(const ConfigSource& src, const QString& section, const QString& key, int size)
{
    QString value;
    ReadConfigString(src, section, key, QString(), value, size);
    return value;
}

} // namespace

// Takes exactly 64 hexadecimal digits, giving 32 bytes, without trimming. The digits are checked
// first because QByteArray::fromHex skips invalid characters and would quietly return a shorter
// digest.
std::optional<QByteArray> ParseSha256(const QString& value)
{
    if (value.size() != kDigestDigits)
        return std::nullopt;
    for (const QChar c : value) {
        if (textscan::hexDigit(c.unicode()) < 0)
            return std::nullopt;
    }
    return QByteArray::fromHex(value.toLatin1());
}

// The bytes are copied, so the result does not depend on the digest passed in.
std::optional<QByteArray> DigestBytes(const std::optional<std::array<unsigned char, 32>>& digest)
{
    if (!digest)
        return std::nullopt;
    return QByteArray(reinterpret_cast<const char*>(digest->data()), static_cast<qsizetype>(digest->size()));
}

// Empty when the file cannot be opened, a read fails, or the hash gives no result; the caller
// cannot tell which.
std::optional<QByteArray> FileSha256(const QString& path)
{
    FirmwareFile file;
    if (!file.open(path))
        return std::nullopt;
    platform::Sha256 hash;
    std::array<unsigned char, kFirmwareBlockSize> block {};
    int n = 0;
    do {
        n = file.readBlock(block.data());
        if (n < 0)
            return std::nullopt;
        // The last block may be short or empty, so only the n bytes just read are added, not the
        // whole buffer.
        hash.add(block.data(), static_cast<std::size_t>(n));
    } while (n == kFirmwareBlockSize);
    return DigestBytes(hash.result());
}

// Only MCUFW entries have coded keys; others give an empty list. The prefix matches in any case,
// but keys come back as the configuration spells them.
std::vector<QString> CodedKeys(const ConfigSource& src, int n, const QString& prefix)
{
    std::vector<QString> keys;
    FirmwareEntry entry;
    LoadFirmwareEntry(src, n, entry);
    if (entry.Content.compare(QStringLiteral("MCUFW"), Qt::CaseInsensitive) != 0)
        return keys;
    std::vector<std::string> names = src.profile().keys("Fw" + std::to_string(n));
    // Sorting fixes the order of the result: FileName_02 and FileName_01 come back as 01, 02.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        QString key = QString::fromStdString(name);
        if (key.startsWith(prefix, Qt::CaseInsensitive))
            keys.push_back(std::move(key));
    }
    return keys;
}

// Lists FileName and then the coded names of each section, in section order. Empty names are left
// out, but a file named twice appears twice. FileName is listed for MCUFW entries too, since the
// command-line send uses it whatever the Content.
std::vector<PackageFileName> PackageFileNames(const ConfigSource& src, const QString& moduleDir, int fwCount)
{
    std::vector<PackageFileName> files;
    if (!FirmwareCountValid(fwCount))
        return files;
    const auto add = [&](int n, const QString& section, const QString& key) {
        const QString name = readValue(src, section, key, kNameChars);
        if (!name.isEmpty())
            files.push_back({ FirmwareFilePath(moduleDir, name), name, n });
    };
    for (int n = 0; n < fwCount; ++n) {
        const QString section = QStringLiteral("Fw") + QString::number(n);
        add(n, section, QStringLiteral("FileName"));
        for (const QString& key : CodedKeys(src, n, QStringLiteral("FileName_")))
            add(n, section, key);
    }
    return files;
}

std::vector<QString> PackageFilePaths(const ConfigSource& src, const QString& moduleDir, int fwCount)
{
    std::vector<QString> paths;
    for (PackageFileName& file : PackageFileNames(src, moduleDir, fwCount))
        paths.push_back(std::move(file.path));
    return paths;
}

// Each text is a predicate to follow a file name; None gives an empty string.
QString DescribePackageFileProblem(PackageFileProblem problem)
{
    switch (problem) {
    case PackageFileProblem::None:
        return {};
    case PackageFileProblem::Unreadable:
        return QStringLiteral("cannot be read to check its SHA256");
    case PackageFileProblem::Mismatch:
        return QStringLiteral("does not match its SHA256 in prnflash.cfg (incomplete or damaged)");
    case PackageFileProblem::MalformedKey:
        return QStringLiteral("has a SHA256 in prnflash.cfg that is not 64 hexadecimal digits");
    case PackageFileProblem::Changed:
        return QStringLiteral("changed while it was being read (nothing was sent; try again)");
    }
    return {};
}

QString UncheckedFileNote(const QString& name)
{
    return name + QStringLiteral(" has no SHA256 in prnflash.cfg and cannot be checked");
}
