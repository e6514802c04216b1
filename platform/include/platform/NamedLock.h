// Named, process-wide locks that other processes see: an exclusive flock on a
// file named after the lock. The kernel drops the lock when the process ends.
#pragma once

#include <memory>
#include <platform/UniqueFd.h>
#include <string>

namespace platform {

class NamedLock
{
public:
    enum class Scope {
        User, // the user's runtime folder: one per user session
        Global, // a folder all users share (/run/lock/prnflash, else a shared temp folder)
    };
    enum class Result { Acquired, AlreadyHeld, Failed };

    // Tries once. On Acquired `out` holds the lock until it is destroyed.
    static Result tryAcquire(const std::string& name, Scope scope, std::unique_ptr<NamedLock>& out);
    // A global lock in `folder` instead of the system's shared folder (empty:
    // that folder), for a caller that keeps its shared locks elsewhere, such as
    // a test. The folder is made and checked as the shared one is.
    static Result tryAcquireGlobal(const std::string& name, const std::string& folder,
                                   std::unique_ptr<NamedLock>& out);
    // The lock of work a machine does once at a time, whoever starts it and
    // whatever their environment (an update of a printer family): in the
    // folder all users share, /run/lock/prnflash, made when missing. Only
    // where that folder does not exist and cannot be made (no /run/lock, or
    // one closed to this user) is the user's runtime folder taken instead,
    // and `perUser` is set: then another user's run is not excluded. A folder
    // that exists but is not a sticky one open to all is a failure, never a
    // reason to fall back.
    static Result tryAcquireMachineWide(const std::string& name, std::unique_ptr<NamedLock>& out,
                                        bool& perUser);
    // Waits up to `timeoutMs` (negative: forever) for the lock.
    static Result acquire(const std::string& name, Scope scope, int timeoutMs,
                          std::unique_ptr<NamedLock>& out);

    ~NamedLock();
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    // The file that carries the lock (for diagnostics and tests).
    const std::string& path() const { return m_path; }

private:
    NamedLock(UniqueFd fd, std::string path);
    static Result lockIn(int dirFd, const std::string& folder, const std::string& name, Scope scope,
                         std::unique_ptr<NamedLock>& out);
    UniqueFd m_fd;
    std::string m_path;
};

// The name made safe for one file-name component (no '/', no leading '.',
// bounded length); distinct names stay distinct.
std::string lockFileName(const std::string& name);

} // namespace platform
