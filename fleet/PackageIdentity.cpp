#include "fleet/PackageIdentity.h"

#include <QCryptographicHash>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <platform/UniqueFd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fleet {

namespace {

std::string failure(const std::filesystem::path& file, int error)
{
    return "cannot read " + file.string() + ": " + std::strerror(error);
}

// The file's SHA-256, read in blocks; an error text when it cannot be read.
Result<QByteArray> fileDigest(const std::filesystem::path& file)
{
    const platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return { {}, failure(file, errno) };
    struct stat info
    {
    };
    if (::fstat(fd.get(), &info) != 0)
        return { {}, failure(file, errno) };
    // A folder or a device is no package file, and a pipe might never end.
    if (!S_ISREG(info.st_mode))
        return { {}, "cannot read " + file.string() + ": not a regular file" };
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::array<char, std::size_t { 64 } * 1024> buffer {};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return { {}, failure(file, errno) };
        if (n == 0)
            break;
        hash.addData(QByteArrayView(buffer.data(), n));
    }
    return { hash.result(), {} };
}

} // namespace

Result<std::string> packageIdentity(const std::vector<std::filesystem::path>& files)
{
    if (files.empty())
        return { {}, "a package identity needs at least one file" };
    QCryptographicHash identity(QCryptographicHash::Sha256);
    for (const auto& file : files) {
        auto digest = fileDigest(file);
        if (!digest)
            return { {}, std::move(digest.error) };
        identity.addData(*digest);
    }
    return { identity.result().toHex().toStdString(), {} };
}

} // namespace fleet
