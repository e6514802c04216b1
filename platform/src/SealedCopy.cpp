#include "platform/SealedCopy.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Large enough that the copy costs little beside the send; small enough to
// stay off the resident-memory budget.
constexpr std::size_t kCopyBlock = std::size_t { 1 } << 20;
constexpr unsigned kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec
        && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec
        && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

bool writeAll(int fd, const unsigned char* data, std::size_t len)
{
    while (len > 0) {
        const ssize_t w = ::write(fd, data, len);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        len -= static_cast<std::size_t>(w);
    }
    return true;
}

SealedCopy::Made failed(int error)
{
    SealedCopy::Made made;
    made.error = error ? error : EIO;
    return made;
}

} // namespace

SealedCopy::Made SealedCopy::copyOf(const std::string& path, const std::string& name,
                                    const BlockSink& onBlock)
{
    // Non-blocking only for the open itself, so a FIFO cannot hang it; it is
    // then refused as not a regular file.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file)
        return failed(errno);
    const int source = file.get();
    struct stat before
    {
    };
    if (::fstat(source, &before) != 0)
        return failed(errno);
    if (!S_ISREG(before.st_mode))
        return {}; // not a regular file leaves no errno of its own
    UniqueFd fd(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd)
        return failed(errno);

    const auto buffer = std::make_unique<unsigned char[]>(kCopyBlock);
    const auto expected = static_cast<std::uint64_t>(before.st_size);
    std::uint64_t size = 0;
    // Past its length the file is growing under the copy: that is a change,
    // and a file that never stops growing must not keep the copy going.
    while (size <= expected) {
        const ssize_t r = ::pread(source, buffer.get(), kCopyBlock, static_cast<off_t>(size));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return failed(errno);
        if (r == 0)
            break;
        const auto n = static_cast<std::size_t>(r);
        if (!writeAll(fd.get(), buffer.get(), n))
            return failed(errno);
        if (onBlock)
            onBlock(buffer.get(), n);
        size += n;
    }
    // Sealed before anyone reads it: from here on no descriptor, ours
    // included, can change its bytes or its length.
    if (::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0)
        return failed(errno);
    if (const int seals = ::fcntl(fd.get(), F_GET_SEALS);
        seals < 0 || (static_cast<unsigned>(seals) & kSeals) != kSeals)
        return failed(seals < 0 ? errno : EPERM);

    Made made;
    struct stat after
    {
    };
    made.changed = ::fstat(source, &after) != 0 || !sameFile(before, after) || size != expected;
    made.copy = SealedCopy(std::move(fd), size);
    return made;
}

ssize_t SealedCopy::readAt(std::uint64_t offset, void* buffer, std::size_t len) const
{
    for (;;) {
        const ssize_t r = ::pread(m_fd.get(), buffer, len, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR)
            continue;
        return r;
    }
}

} // namespace platform
