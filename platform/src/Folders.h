// Folders and lock files that other users must not be able to redirect:
// every folder is opened without following a symbolic link and checked after
// opening, every lock file is opened relative to its folder.
#pragma once

#include "platform/UniqueFd.h"

#include <string>
#include <sys/types.h>

namespace platform::detail {

// $TMPDIR when it is an absolute path, else "/tmp"; without a trailing '/'.
std::string tempRoot();

// A folder only the effective user may use: created 0700 when missing; must be
// a real directory (no symbolic link) owned by that user; a wider mode is
// narrowed to 0700. Invalid descriptor when any of that fails.
UniqueFd openPrivateFolder(const std::string& path);

// A folder every user shares: created 1777 when missing; must be a real
// directory. Its owner repairs its mode to 1777; anybody else accepts it only
// when it is world-writable and sticky (so nobody removes another's files).
UniqueFd openSharedFolder(const std::string& path);

enum class FileLockResult { Acquired, Held, Failed };

// Takes an exclusive flock on `name` inside the folder `dirFd`, creating the
// file with `mode` (umask aside) when missing. On Acquired `out` holds the lock.
// A lock file whose holder unlinked it while we waited is detected and retried.
FileLockResult lockFileAt(int dirFd, const std::string& name, mode_t mode, UniqueFd& out);

// Removes the lock file at `path` when it is still the file `fd` locks, then
// releases the lock. Removal happens while the lock is held, which is what
// makes lockFileAt's check sound.
void unlockFile(const std::string& path, UniqueFd fd);

} // namespace platform::detail
