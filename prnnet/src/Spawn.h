// Starting a helper program without waiting for it and without leaving a
// zombie behind: the program runs as a grandchild that init adopts.
#pragma once

namespace prnnet {

// What the original platform's shell reports: above 32 means started.
constexpr int kSpawnStarted = 33;
constexpr int kSpawnNotFound = 2;

// Starts `path` with `argv` (argv[0] included, null-terminated), a fixed
// minimal environment and /dev/null as standard input and output.
// kSpawnStarted once the program image was executed, else kSpawnNotFound.
int startDetached(const char* path, const char* const argv[]);

} // namespace prnnet
