// The transfer result a printer row holds: what a list gives every row, and
// what its printer's turn leaves there.
#pragma once

inline constexpr int kTransferDone = 0;
inline constexpr int kTransferNotSent = 1;
inline constexpr int kTransferFailed = 2;
