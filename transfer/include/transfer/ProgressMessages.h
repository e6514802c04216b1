// The progress message a sender posts to its caller's window, and the names
// of its values. Header-only: prnflash and prnwatch read the same table.
#pragma once

#include <cstdint>

// Progress message (posted, never sent) and its values.
constexpr uint32_t FWDL_MSG = 1025; // the first user message number
enum : uint64_t {
    FWDL_MSG_START = 0,
    FWDL_MSG_PROGRESS = 1,
    FWDL_MSG_DONE = 128,
    FWDL_MSG_FAILED = 255,
};
enum : int64_t {
    FWDL_ERR_CONNECT = 1,
    FWDL_ERR_FILE = 2,
    FWDL_ERR_NOT_READY = 4,
    FWDL_ERR_WRITE = 255,
};

struct ProgressErrorName
{
    int64_t lParam;
    const char* name;
};
inline constexpr ProgressErrorName kProgressErrorNames[] = {
    { FWDL_ERR_CONNECT, "connect" },
    { FWDL_ERR_FILE, "file" },
    { FWDL_ERR_NOT_READY, "not-ready" },
    { FWDL_ERR_WRITE, "write" },
};

// The short name of a failure's lParam ("connect", "file", ...), or null.
constexpr const char* progressErrorName(int64_t lParam)
{
    for (const auto& e : kProgressErrorNames) {
        if (e.lParam == lParam)
            return e.name;
    }
    return nullptr;
}
