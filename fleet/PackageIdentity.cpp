/*
 * Derives one SHA-256 over the digests of a package's files, as hex text, so that equal content in
 * equal order gives an equal identity. One overload reads the files from disk; the other reads the
 * config from disk and takes the remaining digests from a PackageCopy. In both, a file that cannot
 * be hashed ends the call with an error instead of a partial identity.
 */
#include "fleet/PackageIdentity.h"

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
#include <transfer/PackageCheck.h>
#include <transfer/PackageCopy.h>

namespace fleet {

namespace {

std::string unreadable(const std::string& path)
{
    return "cannot read " + path + " (missing, unreadable or not a regular file)";
}

// The package check's reader: regular files only, read in blocks.
Result<QByteArray> fileDigest(const std::filesystem::path& file)
{
    const std::optional<QByteArray> digest = FileSha256(QFile::decodeName(file.c_str()));
    if (!digest)
        return { {}, unreadable(file.string()) };
    return { *digest, {} };
}

} // namespace

Result<std::string> packageIdentity(const std::vector<std::filesystem::path>& files)
{
    if (files.empty())
        return { {}, "a package identity needs at least one file" };
    QCryptographicHash identity(QCryptographicHash::Sha256);
    for (const auto& file : files) {
        const Result<QByteArray> digest = fileDigest(file);
        if (!digest)
            return { {}, digest.error };
        // Feeding digests in list order makes the order part of the identity: the same files
        // listed differently give another result.
        identity.addData(*digest);
    }
    return { identity.result().toHex().toStdString(), {} };
}

Result<std::string> packageIdentity(const std::filesystem::path& config, const PackageCopy& copy)
{
    const Result<QByteArray> configDigest = fileDigest(config);
    if (!configDigest)
        return { {}, configDigest.error };
    // Each file hashed once, however often the package names it.
    std::vector<QByteArray> digests;
    for (const PackageCopy::File& file : copy.files())
        digests.push_back(PackageCopy::sha256(file));
    QCryptographicHash identity(QCryptographicHash::Sha256);
    identity.addData(*configDigest);
    for (const QString& path : copy.paths()) {
        const auto file = std::find_if(copy.files().begin(), copy.files().end(),
                                       [&](const PackageCopy::File& f) { return f.path == path; });
        // digests runs parallel to copy.files(), so the position found there is the index here. A
        // path the copy does not hold yields an empty digest and takes the same error exit below
        // as an empty digest from the copy.
        const QByteArray digest = file == copy.files().end()
            ? QByteArray()
            : digests[static_cast<std::size_t>(file - copy.files().begin())];
        if (digest.isEmpty())
            return { {}, unreadable(QFile::encodeName(path).toStdString()) };
        // A path named twice is added twice, just as the overload above does for a repeated file.
        identity.addData(digest);
    }
    return { identity.result().toHex().toStdString(), {} };
}

} // namespace fleet
