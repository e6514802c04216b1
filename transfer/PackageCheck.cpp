#include "transfer/PackageCheck.h"

#include "transfer/FirmwarePackage.h"

#include <QCryptographicHash>
#include <algorithm>
#include <array>
#include <platform/TextScan.h>
#include <string>
#include <vector>

namespace {

constexpr int kNameChars = 64; // as the senders read FileName
// Room for more than a digest, so a longer value is refused rather than cut.
constexpr int kDigestChars = 130;
constexpr int kDigestDigits = 64;

const QString kDigestKey = QStringLiteral("SHA256");
const QString kCodedDigestPrefix = QStringLiteral("SHA256_");

QString readValue(const ConfigSource& src, const QString& section, const QString& key, int size)
{
    QString value;
    ReadConfigString(src, section, key, QString(), value, size);
    return value;
}

bool hasKey(const ConfigSource& src, const QString& section, const QString& key)
{
    return src.profile().value(section.toStdString(), key.toStdString()).has_value();
}

PackageFileCheck checkFile(const ConfigSource& src, const QString& moduleDir, int n, const QString& key,
                           const QString& nameKey)
{
    const QString section = QStringLiteral("Fw") + QString::number(n);
    PackageFileCheck check;
    check.index = n;
    check.key = key;
    check.path = FirmwareFilePath(moduleDir, readValue(src, section, nameKey, kNameChars));
    const std::optional<QByteArray> wanted = ParseSha256(readValue(src, section, key, kDigestChars));
    if (!wanted) {
        check.problem = PackageFileProblem::MalformedKey;
        return check;
    }
    const std::optional<QByteArray> actual = FileSha256(check.path);
    if (!actual)
        check.problem = PackageFileProblem::Unreadable;
    else if (*actual != *wanted)
        check.problem = PackageFileProblem::Mismatch;
    return check;
}

} // namespace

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

std::optional<QByteArray> FileSha256(const QString& path)
{
    FirmwareFile file;
    if (!file.open(path))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::array<unsigned char, kFirmwareBlockSize> block {};
    int n = 0;
    do {
        n = file.readBlock(block.data());
        if (n < 0)
            return std::nullopt;
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(block.data()), n));
    } while (n == kFirmwareBlockSize);
    return hash.result();
}

PackageFileCheck VerifyPackageFiles(const ConfigSource& src, const QString& moduleDir, int fwCount)
{
    if (!FirmwareCountValid(fwCount))
        return {};
    for (int n = 0; n < fwCount; ++n) {
        const QString section = QStringLiteral("Fw") + QString::number(n);
        if (hasKey(src, section, kDigestKey)) {
            if (PackageFileCheck c = checkFile(src, moduleDir, n, kDigestKey, QStringLiteral("FileName"));
                !c.ok())
                return c;
        }
        FirmwareEntry entry;
        LoadFirmwareEntry(src, n, entry);
        if (entry.Content.compare(QStringLiteral("MCUFW"), Qt::CaseInsensitive) != 0)
            continue;
        // One digest per variant's file; the key names come back in lower
        // case, which the readers match without regard to case.
        std::vector<std::string> names = src.profile().keys(section.toStdString());
        std::sort(names.begin(), names.end()); // the same first bad file on every run
        for (const std::string& name : names) {
            const QString key = QString::fromStdString(name);
            if (!key.startsWith(kCodedDigestPrefix, Qt::CaseInsensitive)
                || key.size() == kCodedDigestPrefix.size())
                continue;
            const QString nameKey = QStringLiteral("FileName_") + key.mid(kCodedDigestPrefix.size());
            if (PackageFileCheck c = checkFile(src, moduleDir, n, key, nameKey); !c.ok())
                return c;
        }
    }
    return {};
}

std::vector<QString> PackageFilePaths(const ConfigSource& src, const QString& moduleDir, int fwCount)
{
    std::vector<QString> paths;
    if (!FirmwareCountValid(fwCount))
        return paths;
    const auto add = [&](const QString& section, const QString& key) {
        const QString name = readValue(src, section, key, kNameChars);
        if (!name.isEmpty())
            paths.push_back(FirmwareFilePath(moduleDir, name));
    };
    for (int n = 0; n < fwCount; ++n) {
        const QString section = QStringLiteral("Fw") + QString::number(n);
        add(section, QStringLiteral("FileName"));
        FirmwareEntry entry;
        LoadFirmwareEntry(src, n, entry);
        if (entry.Content.compare(QStringLiteral("MCUFW"), Qt::CaseInsensitive) != 0)
            continue;
        std::vector<std::string> keys = src.profile().keys(section.toStdString());
        std::sort(keys.begin(), keys.end());
        for (const std::string& key : keys) {
            const QString k = QString::fromStdString(key);
            if (k.startsWith(QStringLiteral("FileName_"), Qt::CaseInsensitive))
                add(section, k);
        }
    }
    return paths;
}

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
    }
    return {};
}
