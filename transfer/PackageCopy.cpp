#include "transfer/PackageCopy.h"

#include "transfer/FirmwarePackage.h"

#include <QFile>
#include <algorithm>
#include <array>
#include <platform/Sha256.h>
#include <string>
#include <utility>

namespace {

constexpr int kNameChars = 64; // as the senders read FileName
// Room for more than a digest, so a longer value is refused rather than cut.
constexpr int kDigestChars = 130;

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

// A digest key of prnflash.cfg, in the order the check reports failures.
struct DigestKey
{
    int index; // [Fw<n>]
    QString key;
    QString path; // of the file its FileName key names
    std::optional<QByteArray> wanted; // empty: malformed
};

// Every digest key of the package: in each section SHA256 (for FileName),
// then, in an "MCUFW" entry, each SHA256_<code> (for FileName_<code>) in key
// order, so every run reports the same first bad file.
std::vector<DigestKey> digestKeys(const ConfigSource& src, const QString& moduleDir, int fwCount)
{
    std::vector<DigestKey> keys;
    const auto add = [&](int n, const QString& section, const QString& key, const QString& nameKey) {
        keys.push_back({ n, key, FirmwareFilePath(moduleDir, readValue(src, section, nameKey, kNameChars)),
                         ParseSha256(readValue(src, section, key, kDigestChars)) });
    };
    for (int n = 0; FirmwareCountValid(fwCount) && n < fwCount; ++n) {
        const QString section = QStringLiteral("Fw") + QString::number(n);
        if (hasKey(src, section, kDigestKey))
            add(n, section, kDigestKey, QStringLiteral("FileName"));
        // The key names come back in lower case, which the readers match
        // without regard to case.
        for (const QString& key : CodedKeys(src, n, kCodedDigestPrefix)) {
            if (key.size() > kCodedDigestPrefix.size())
                add(n, section, key, QStringLiteral("FileName_") + key.mid(kCodedDigestPrefix.size()));
        }
    }
    return keys;
}

QByteArray hashOf(const platform::SealedCopy& copy)
{
    platform::Sha256 hash;
    std::array<unsigned char, kFirmwareBlockSize> block {};
    for (std::uint64_t at = 0; at < copy.size();) {
        const ssize_t n = copy.readAt(at, block.data(), block.size());
        if (n <= 0)
            return {};
        hash.add(block.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    return DigestBytes(hash.result()).value_or(QByteArray());
}

// Copies the file; only a file a digest covers is hashed on the way (hashing
// costs more than the copy, and nothing else needs it before the send).
void copyFile(PackageCopy::File& file, const PackageCopy::Progress& progress)
{
    platform::Sha256 hash;
    std::uint64_t copied = 0;
    platform::SealedCopy::Made made = platform::SealedCopy::copyOf(
        QFile::encodeName(file.path).toStdString(), "prnflash " + file.name.toStdString(),
        [&](const unsigned char* data, std::size_t len) {
            if (file.digestGiven)
                hash.add(data, len);
            copied += len;
            if (progress)
                progress(file, copied);
        });
    file.error = made.error;
    file.changed = made.changed;
    file.copy = std::move(made.copy);
    if (file.copy && file.digestGiven)
        file.sha256 = DigestBytes(hash.result()).value_or(QByteArray());
}

} // namespace

PackageCopy PackageCopy::make(const ConfigSource& src, const QString& moduleDir, int fwCount,
                              const Progress& progress)
{
    PackageCopy package;
    const std::vector<DigestKey> keys = digestKeys(src, moduleDir, fwCount);
    for (PackageFileName& named : PackageFileNames(src, moduleDir, fwCount)) {
        package.m_paths.push_back(named.path);
        if (package.fileOf(named.path))
            continue;
        File& file = package.m_files.emplace_back();
        file.path = std::move(named.path);
        file.name = std::move(named.name);
        file.index = named.index;
        file.digestGiven
            = std::any_of(keys.begin(), keys.end(), [&](const DigestKey& k) { return k.path == file.path; });
        copyFile(file, progress);
    }

    for (const DigestKey& key : keys) {
        PackageFileCheck check;
        check.index = key.index;
        check.key = key.key;
        check.path = key.path;
        const File* file = package.fileOf(key.path);
        if (!key.wanted)
            check.problem = PackageFileProblem::MalformedKey;
        else if (!file || !file->copy)
            check.problem = PackageFileProblem::Unreadable;
        else if (file->sha256 != *key.wanted)
            check.problem = PackageFileProblem::Mismatch;
        if (!check.ok()) {
            package.m_check = check;
            return package;
        }
    }

    // A file no digest covers may have been torn by a writer while it was
    // copied; only its times and length can tell.
    for (const File& file : package.m_files) {
        if (file.copy && !file.digestGiven && file.changed) {
            package.m_check.problem = PackageFileProblem::Changed;
            package.m_check.index = file.index;
            package.m_check.path = file.path;
            break;
        }
    }
    return package;
}

QByteArray PackageCopy::sha256(const File& file)
{
    if (!file.copy)
        return {};
    return file.digestGiven ? file.sha256 : hashOf(*file.copy);
}

const PackageCopy::File* PackageCopy::fileOf(const QString& path) const
{
    const auto it
        = std::find_if(m_files.begin(), m_files.end(), [&](const File& f) { return f.path == path; });
    return it == m_files.end() ? nullptr : &*it;
}

const platform::SealedCopy* PackageCopy::find(const QString& path) const
{
    const File* file = fileOf(path);
    return file && file->copy ? &*file->copy : nullptr;
}

int PackageCopy::errorOf(const QString& path) const
{
    const File* file = fileOf(path);
    return file ? file->error : 0;
}

std::vector<QString> PackageCopy::uncheckedNotes() const
{
    std::vector<QString> notes;
    for (const File& file : m_files) {
        if (!file.digestGiven)
            notes.push_back(UncheckedFileNote(file.name));
    }
    return notes;
}
