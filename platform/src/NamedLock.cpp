#include "platform/NamedLock.h"

#include "Folders.h"
#include "SafeName.h"
#include "platform/System.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace platform {

namespace {

// Room for the name inside NAME_MAX (255), with margin.
constexpr std::size_t kMaxLockFileName = 200;

constexpr const char* kGlobalFolder = "/run/lock/prnflash";

struct LockFolder
{
    UniqueFd fd;
    std::string path;
};

LockFolder openLockFolder(NamedLock::Scope scope, const std::string& globalFolder)
{
    LockFolder f;
    if (scope == NamedLock::Scope::User) {
        const std::string base = userRuntimeDir();
        if (base.empty())
            return f;
        f.path = base + "/locks";
        f.fd = detail::openPrivateFolder(f.path);
        return f;
    }
    if (!globalFolder.empty()) {
        f.path = globalFolder;
        f.fd = detail::openSharedFolder(f.path);
        return f;
    }
    // A system without a writable /run/lock still gets one folder all users share.
    f.path = ::access("/run/lock", W_OK) == 0 ? std::string(kGlobalFolder)
                                              : detail::tempRoot() + "/prnflash-locks";
    f.fd = detail::openSharedFolder(f.path);
    return f;
}

} // namespace

NamedLock::NamedLock(UniqueFd fd, std::string path)
    : m_fd(std::move(fd))
    , m_path(std::move(path))
{
}

NamedLock::~NamedLock()
{
    detail::unlockFile(m_path, std::move(m_fd));
}

NamedLock::Result NamedLock::lockIn(int dirFd, const std::string& folder, const std::string& name,
                                    Scope scope, std::unique_ptr<NamedLock>& out)
{
    if (dirFd < 0)
        return Result::Failed;
    const std::string file = lockFileName(name);
    // flock needs only a descriptor, which a read-only open gives: other
    // users may read a shared lock file, nobody but its maker may write it.
    const mode_t mode = scope == Scope::Global ? 0644 : 0600;
    UniqueFd fd;
    switch (detail::lockFileAt(dirFd, file, mode, fd)) {
    case detail::FileLockResult::Acquired:
        out.reset(new NamedLock(std::move(fd), folder + "/" + file));
        return Result::Acquired;
    case detail::FileLockResult::Held:
        return Result::AlreadyHeld;
    case detail::FileLockResult::Failed:
        break;
    }
    return Result::Failed;
}

NamedLock::Result NamedLock::tryAcquire(const std::string& name, Scope scope, std::unique_ptr<NamedLock>& out)
{
    const LockFolder folder = openLockFolder(scope, {});
    return lockIn(folder.fd.get(), folder.path, name, scope, out);
}

NamedLock::Result NamedLock::tryAcquireGlobal(const std::string& name, const std::string& folder,
                                              std::unique_ptr<NamedLock>& out)
{
    const LockFolder f = openLockFolder(Scope::Global, folder);
    return lockIn(f.fd.get(), f.path, name, Scope::Global, out);
}

NamedLock::Result NamedLock::tryAcquireMachineWide(const std::string& name, std::unique_ptr<NamedLock>& out,
                                                   bool& perUser)
{
    perUser = false;
    // EEXIST comes before EROFS or EACCES, so any other error means the
    // folder is not there.
    if (::mkdir(kGlobalFolder, 01777) != 0 && errno != EEXIST) {
        perUser = true;
        return tryAcquire(name, Scope::User, out);
    }
    return tryAcquireGlobal(name, kGlobalFolder, out);
}

NamedLock::Result NamedLock::acquire(const std::string& name, Scope scope, int timeoutMs,
                                     std::unique_ptr<NamedLock>& out)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    auto pause = std::chrono::milliseconds(5);
    for (;;) {
        const Result r = tryAcquire(name, scope, out);
        if (r != Result::AlreadyHeld)
            return r;
        auto wait = pause;
        if (timeoutMs >= 0) {
            const auto now = Clock::now();
            if (now >= deadline)
                return r;
            wait = std::min(pause,
                            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                + std::chrono::milliseconds(1));
        }
        // flock has no time-out; polling with a short, growing pause keeps a
        // waiter cheap and still quick to notice the release.
        std::this_thread::sleep_for(wait);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

std::string lockFileName(const std::string& name)
{
    if (name.empty())
        return "%"; // an escape is always three characters, so no other name gives this
    return detail::boundedName(detail::percentEncode(name), kMaxLockFileName);
}

} // namespace platform
