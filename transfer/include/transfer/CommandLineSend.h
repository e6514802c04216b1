// The command-line senders: the whole package to one printer, on the calling
// thread, reporting through progress messages, the terminal and the returned
// code. Both are thin callers of the sending core.
#pragma once

#include "transfer/ProgressMessages.h"
#include "transfer/SendCore.h"
#include "transfer/TerminalOutput.h"

#include <QString>
#include <binding/AppContext.h>
#include <cstdint>
#include <optional>
#include <platform/Messages.h>

using NotifyWindow = std::optional<platform::WindowTarget>;

// Posts progress messages to the caller's window, when one is known.
class ProgressPoster
{
public:
    explicit ProgressPoster(NotifyWindow window)
        : m_window(std::move(window))
    {
    }
    void post(uint64_t wParam, int64_t lParam);

private:
    NotifyWindow m_window;
    bool m_stalled = false;
};

// Where a command-line send reports to: the window (through the poster) and,
// when given, the terminal.
struct CommandLineReport
{
    ProgressPoster& poster;
    TerminalOutput* terminal = nullptr;
};

// To the USB printer known under `printerName`. Returns 0, or -1 (connect),
// -2 (status/not granted), -3 (file), -4 (write).
int SendFirmwareUsb(const AppContext& context, const QString& printerName, const CommandLineReport& report);

// To the network printer "address[/community]" on port 9100. Same codes. A
// file counts as sent once the printer has closed the connection after it.
int SendFirmwareNet(const AppContext& context, const QString& target, const CommandLineReport& report);
