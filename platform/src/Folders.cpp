#include "Folders.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::detail {

namespace {

UniqueFd openFolderNoFollow(const std::string& path, mode_t createMode, struct stat& st)
{
    if (path.empty())
        return {};
    if (::mkdir(path.c_str(), createMode) != 0 && errno != EEXIST)
        return {};
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return fd;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Bounded: every retry means another process removed the file between our
// open and our lock, which cannot go on for long.
constexpr int kLockAttempts = 64;

} // namespace

std::string tempRoot()
{
    std::string root = "/tmp";
    if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/')
        root = t;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root == "/" ? std::string() : root;
}

UniqueFd openPrivateFolder(const std::string& path)
{
    struct stat st = {};
    UniqueFd fd = openFolderNoFollow(path, 0700, st);
    if (!fd || st.st_uid != ::geteuid())
        return {};
    if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)
        return {};
    return fd;
}

UniqueFd openSharedFolder(const std::string& path)
{
    struct stat st = {};
    UniqueFd fd = openFolderNoFollow(path, 01777, st);
    if (!fd)
        return {};
    if ((st.st_mode & 07777) == 01777)
        return fd;
    if (st.st_uid == ::geteuid() && ::fchmod(fd.get(), 01777) == 0)
        return fd;
    if ((st.st_mode & 01777) == 01777)
        return fd; // sticky and open to all, with extra bits someone else set
    return {};
}

FileLockResult lockFileAt(int dirFd, const std::string& name, mode_t mode, UniqueFd& out)
{
    // O_NONBLOCK: a FIFO planted under the name must not hang the open.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // Open an existing file without O_CREAT first: in a sticky shared folder
        // (fs.protected_regular) O_CREAT on another user's file is refused.
        UniqueFd fd(::openat(dirFd, name.c_str(), kFlags));
        if (!fd && errno == ENOENT) {
            fd.reset(::openat(dirFd, name.c_str(), kFlags | O_CREAT | O_EXCL, mode));
            if (!fd && errno == EEXIST)
                continue;
            if (fd && ::fchmod(fd.get(), mode) != 0)
                return FileLockResult::Failed;
        }
        if (!fd)
            return FileLockResult::Failed;
        struct stat st = {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
            return FileLockResult::Failed;
        int r = 0;
        do {
            r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        } while (r != 0 && errno == EINTR);
        if (r != 0)
            return errno == EWOULDBLOCK ? FileLockResult::Held : FileLockResult::Failed;
        struct stat now = {};
        if (::fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, now))
            continue; // the previous holder removed it: lock the current file instead
        out = std::move(fd);
        return FileLockResult::Acquired;
    }
    return FileLockResult::Failed;
}

void unlockFile(const std::string& path, UniqueFd fd)
{
    struct stat mine = {};
    struct stat there = {};
    if (fd && ::fstat(fd.get(), &mine) == 0 && ::lstat(path.c_str(), &there) == 0 && sameFile(mine, there))
        ::unlink(path.c_str()); // may fail in a shared folder (another user's file): then it stays
}

} // namespace platform::detail
