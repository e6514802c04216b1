// For a program that must finish what it started (a firmware transfer) even
// when its terminal or the pipe it writes to goes away.
#pragma once

namespace platform {

// Makes a vanished output harmless for the rest of the process's life: a write
// to a closed pipe fails with EPIPE instead of ending the process (SIGPIPE is
// ignored), and the terminal's hang-up (SIGHUP) is ignored. Ignored, not
// caught, so no wait anywhere is cut short with EINTR. SIGINT and SIGTERM are
// left alone: they stay the way to stop the program.
void surviveLostOutput();

} // namespace platform
