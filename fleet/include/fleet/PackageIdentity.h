// What identifies a firmware package in the history.
#pragma once

#include "fleet/Result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace fleet {

// SHA-256, as 64 lower-case hex digits, over the SHA-256 digests (32 bytes
// each) of the files in the order given: prnflash.cfg first, then the
// package's files. Hashing the digests rather than the bytes end to end keeps
// a byte moved from one file to the next from giving the same identity. Reads
// each file in blocks (bounded memory). Fails, naming the file, when one
// cannot be read, and when the list is empty.
Result<std::string> packageIdentity(const std::vector<std::filesystem::path>& files);

} // namespace fleet
