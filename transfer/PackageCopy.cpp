#include "transfer/PackageCopy.h"

#include "transfer/FirmwarePackage.h"

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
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

void copyFile(PackageCopy::File& file, const PackageCopy::Progress& progress)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::uint64_t copied = 0;
    platform::SealedCopy::Made made = platform::SealedCopy::copyOf(
        QFile::encodeName(file.path).toStdString(), "prnflash " + file.name.toStdString(),
        [&](const unsigned char* data, std::size_t len) {
            hash.addData(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(len)));
            copied += len;
            if (progress)
                progress(file, copied);
        });
    file.error = made.error;
    file.changed = made.changed;
    file.copy = std::move(made.copy);
    if (file.copy)
        file.sha256 = hash.result();
}

} // namespace

PackageCopy PackageCopy::make(const ConfigSource& src, const QString& moduleDir, int fwCount,
                              const Progress& progress)
{
    PackageCopy package;
    for (PackageFileName& named : PackageFileNames(src, moduleDir, fwCount)) {
        package.m_paths.push_back(named.path);
        if (package.fileOf(named.path))
            continue;
        File& file = package.m_files.emplace_back();
        file.path = std::move(named.path);
        file.name = std::move(named.name);
        file.index = named.index;
        copyFile(file, progress);
    }

    // Every digest in section order; the first failure is reported, but every
    // key is looked at, so each covered file is known as covered.
    const auto checkKey = [&](int n, const QString& section, const QString& key, const QString& nameKey) {
        PackageFileCheck check;
        check.index = n;
        check.key = key;
        check.path = FirmwareFilePath(moduleDir, readValue(src, section, nameKey, kNameChars));
        const std::optional<QByteArray> wanted = ParseSha256(readValue(src, section, key, kDigestChars));
        File* file = package.fileOf(check.path);
        if (file)
            file->digestGiven = true;
        if (!wanted)
            check.problem = PackageFileProblem::MalformedKey;
        else if (!file || !file->copy)
            check.problem = PackageFileProblem::Unreadable;
        else if (file->sha256 != *wanted)
            check.problem = PackageFileProblem::Mismatch;
        if (package.m_check.ok())
            package.m_check = check;
    };
    for (int n = 0; FirmwareCountValid(fwCount) && n < fwCount; ++n) {
        const QString section = QStringLiteral("Fw") + QString::number(n);
        if (hasKey(src, section, kDigestKey))
            checkKey(n, section, kDigestKey, QStringLiteral("FileName"));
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
            checkKey(n, section, key, QStringLiteral("FileName_") + key.mid(kCodedDigestPrefix.size()));
        }
    }
    if (!package.m_check.ok())
        return package;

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

const PackageCopy::File* PackageCopy::fileOf(const QString& path) const
{
    const auto it
        = std::find_if(m_files.begin(), m_files.end(), [&](const File& f) { return f.path == path; });
    return it == m_files.end() ? nullptr : &*it;
}

PackageCopy::File* PackageCopy::fileOf(const QString& path)
{
    return const_cast<File*>(std::as_const(*this).fileOf(path));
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
