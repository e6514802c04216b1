// What identifies a firmware package in the history.
#pragma once

#include "fleet/Result.h"

#include <filesystem>
#include <string>
#include <vector>

class PackageCopy;

namespace fleet {

// SHA-256, as 64 lower-case hex digits, over the SHA-256 digests (32 bytes
// each) of the files in the order given: prnflash.cfg first, then the
// package's files. Hashing the digests rather than the bytes end to end keeps
// a byte moved from one file to the next from giving the same identity. Reads
// each file in blocks (bounded memory). Fails, naming the file, when one
// cannot be read, and when the list is empty.
Result<std::string> packageIdentity(const std::vector<std::filesystem::path>& files);

// The same identity for `config` followed by every file of the package's
// copy (PackageCopy::paths), taken from the copy's digests, so it names the
// bytes the printers are sent. Fails, naming the file, when the
// configuration cannot be read or the copy lacks a named file.
Result<std::string> packageIdentity(const std::filesystem::path& config, const PackageCopy& copy);

} // namespace fleet
