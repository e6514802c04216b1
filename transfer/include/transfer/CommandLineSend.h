// The command-line senders: the whole package to one printer, on the calling
// thread, reporting through progress messages and the returned code.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <platform/Messages.h>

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

using NotifyWindow = std::optional<platform::WindowTarget>;

// Posts one progress message when a window is known.
void PostProgressMessage(const NotifyWindow& window, uint64_t wParam, int64_t lParam);

// Overall percentage after a block: file i of count, `sent` of `size` bytes.
// A file of 0 bytes counts as complete once its (empty) block went out.
int ProgressPercent(int fileIndex, int fileCount, uint64_t sent, uint64_t size);

// To the USB printer known under `printerName`. Returns 0, or -1 (connect),
// -2 (status/not granted), -3 (file), -4 (write).
int SendFirmwareUsb(const QString& printerName, const NotifyWindow& window);

// To the network printer "address[/community]" on port 9100. Same codes.
int SendFirmwareNet(const QString& target, const NotifyWindow& window);
