#include "fleet/PackageIdentity.h"

#include <QCryptographicHash>
#include <QFile>
#include <transfer/PackageCheck.h>

namespace fleet {

Result<std::string> packageIdentity(const std::vector<std::filesystem::path>& files)
{
    if (files.empty())
        return { {}, "a package identity needs at least one file" };
    QCryptographicHash identity(QCryptographicHash::Sha256);
    for (const auto& file : files) {
        // The package check's reader: regular files only, read in blocks.
        const std::optional<QByteArray> digest = FileSha256(QFile::decodeName(file.c_str()));
        if (!digest)
            return { {}, "cannot read " + file.string() + " (missing, unreadable or not a regular file)" };
        identity.addData(*digest);
    }
    return { identity.result().toHex().toStdString(), {} };
}

} // namespace fleet
