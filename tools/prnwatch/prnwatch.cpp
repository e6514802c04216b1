// prnwatch CLASS TITLE [--timeout MS] [--ready-file PATH] | --help | --version
// Opens a message window with that class and title and prints every message it
// receives, one line each, until a final progress message, the time-out or a
// signal ends it.
#include "platform/CommandLine.h"
#include "platform/Messages.h"
#include "platform/UniqueFd.h"
#include "transfer/ProgressMessages.h"

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
// Also returned when the signal setup, the window or the ready file fails, so 1 is left to mean a
// failure reported by a progress message.
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;

// Gives an empty string for a wParam it doesn't know; printMessage relies on that to leave out the
// tab and the words. An lParam of 40 with FWDL_MSG_PROGRESS gives "progress 40%".
std::string describeProgress(uint64_t wParam, int64_t lParam)
{
    switch (wParam) {
    case FWDL_MSG_START:
        return "start";
    case FWDL_MSG_PROGRESS:
        return "progress " + std::to_string(lParam) + "%";
    case FWDL_MSG_DONE:
        return "done";
    case FWDL_MSG_FAILED:
        // A null name means the error has no known word, so the bare number is printed instead and
        // the reason is never lost.
        if (const char* name = progressErrorName(lParam))
            return std::string("failed ") + name;
        return "failed " + std::to_string(lParam);
    default:
        return {};
    }
}

// The three numbers come first for every message, known or not; the name and the tab-separated
// words are added only when there are some. A reader can therefore split at the tab to find the
// words.
void printMessage(const platform::Message& m)
{
    std::string line
        = std::to_string(m.message) + ' ' + std::to_string(m.wParam) + ' ' + std::to_string(m.lParam);
    if (!m.registeredName.empty())
        line += ' ' + m.registeredName;
    if (m.message == FWDL_MSG) {
        if (const std::string tail = describeProgress(m.wParam, m.lParam); !tail.empty())
            line += '\t' + tail;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Stdout is fully buffered when it goes to a pipe or file; without the flush a reader there
    // would not see the lines as the messages arrive.
    std::fflush(stdout);
}

// Maps a message to the exit code it ends the program with. Start, progress and foreign messages
// give nullopt, which keeps the loop in main going.
std::optional<int> finalCode(const platform::Message& m)
{
    if (m.message != FWDL_MSG)
        return std::nullopt;
    if (m.wParam == FWDL_MSG_DONE)
        return kExitDone;
    if (m.wParam == FWDL_MSG_FAILED)
        return kExitFailed;
    return std::nullopt;
}

constexpr const char* kUsage = "usage: prnwatch CLASS TITLE [--timeout MS] [--ready-file PATH]\n"
                               "       prnwatch --help | --version\n";

constexpr const char* kHelp
    = "Opens a message window with that class and title (as prnflash's callers do)\n"
      "and prints every message it receives, one line each:\n"
      "  <message> <wParam> <lParam>[ <registered name>][<TAB><progress in words>]\n"
      "Progress messages (1025) read \"start\", \"progress N%\", \"done\" or \"failed REASON\".\n"
      "\n"
      "  --timeout MS       give up after MS milliseconds\n"
      "  --ready-file PATH  write the window's socket path to PATH once it is open\n"
      "\n"
      "Exit status: 0 done, 1 failed, 2 usage or window error, 3 time-out,\n"
      "128+N ended by signal N.\n";

struct Options
{
    std::string windowClass;
    std::string title;
    // Negative means no time-out. The option itself refuses negative values, so -1 can only come
    // from this default.
    int timeoutMs = -1;
    std::string readyFile;
};

// The command line read into `o`: nullopt to go on, else the exit code.
std::optional<int> parseArgs(int argc, char** argv, Options& o)
{
    const platform::ToolText tool { "prnwatch", PRNFLASH_VERSION, std::string(kUsage) + "\n" + kHelp, kUsage,
                                    kExitUsage };
    std::vector<std::string> positional;
    platform::CommandLine line;
    line.value("--timeout",
               [&o](const std::string& v) {
                   // from_chars stops at the first character that doesn't fit: "12x" stores 12 and
                   // leaves ptr at the x, so the end has to be compared as well as the error code.
                   // "-5" parses whole and is caught by the sign test.
                   const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), o.timeoutMs);
                   if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || o.timeoutMs < 0)
                       return "--timeout takes milliseconds, 0 or more, not \"" + v + "\"";
                   return std::string();
               },
               { .needs = "a number of milliseconds" })
        .value("--ready-file", o.readyFile, { .needs = "a path", .nonEmpty = true })
        .positionals(positional);
    if (const auto done = line.run(argc, argv, tool))
        return done;
    if (positional.size() > 2)
        return platform::usageError(tool, "one window class and one title, not more");
    // More than two was handled above, so this is the case of none or one.
    if (positional.size() != 2)
        return platform::usageError(tool, "a window class and a title are needed");
    o.windowClass = positional[0];
    o.title = positional[1];
    return std::nullopt;
}

// Written under a temporary name and renamed, so whoever waits for the file
// never sees it half written.
bool writeReadyFile(const std::string& path, const std::string& content)
{
    // The temporary file lies beside the target because rename is atomic only within one file
    // system. With path "/tmp/w" and process 42 it is "/tmp/w.tmp.42".
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    // The x makes fopen fail if the name already exists, so no existing file is overwritten.
    std::FILE* f = std::fopen(tmp.c_str(), "wx");
    if (!f)
        return false;
    const bool written = std::fputs(content.c_str(), f) >= 0;
    // Buffered text may reach the disk only at fclose, so a full disk can show up here though
    // fputs succeeded. It is called even after a failed write, to release the stream.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    if (const auto done = parseArgs(argc, argv, options))
        return *done;

    // Signals arrive as readable data, so the window is closed (its socket
    // removed) on the normal path out of main.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Blocking must come before signalfd: an unblocked SIGINT or SIGTERM would still take its
    // default action and kill the process. One that arrives before the loop stays pending and is
    // read there.
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
        return kExitUsage;
    const platform::UniqueFd signalFd(signalfd(-1, &signals, SFD_CLOEXEC));
    if (!signalFd) {
        std::perror("prnwatch: signalfd");
        return kExitUsage;
    }

    const auto window = platform::MessageWindow::create(options.windowClass, options.title);
    if (!window) {
        std::fprintf(stderr,
                     "prnwatch: cannot open the window \"%s\" \"%s\" (in use, or no message folder)\n",
                     options.windowClass.c_str(), options.title.c_str());
        return kExitUsage;
    }
    // Written only after the window exists, so whoever sees the file can send to the socket at
    // once.
    if (!options.readyFile.empty()
        && !writeReadyFile(options.readyFile, window->target().socketPath() + "\n")) {
        std::fprintf(stderr, "prnwatch: cannot write %s\n", options.readyFile.c_str());
        return kExitUsage;
    }

    using Clock = std::chrono::steady_clock;
    // Fixed once, so arriving messages don't extend the time-out. With the default of -1 it lies
    // in the past, but the loop then never looks at it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
    for (;;) {
        int wait = -1;
        if (options.timeoutMs >= 0) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            // The cast drops fractions, so less than one millisecond left counts as expired. A
            // time-out of 0 ends here before the first poll.
            if (left <= 0)
                return kExitTimeout;
            wait = static_cast<int>(left);
        }
        pollfd fds[2] = { { window->fd(), POLLIN, 0 }, { signalFd.get(), POLLIN, 0 } };
        if (poll(fds, 2, wait) < 0)
            continue; // EINTR from a signal we do not watch
        // Looked at before the window, so a signal wins over messages waiting at the same moment.
        // SIGINT (2) gives 130, SIGTERM (15) gives 143.
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info {};
            if (read(signalFd.get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
                return 128 + static_cast<int>(info.ssi_signo);
        }
        // Takes everything that is waiting before polling again. A final message returns at once,
        // and messages queued behind it are not printed.
        while (const auto m = window->receive(0)) {
            printMessage(*m);
            if (const auto code = finalCode(*m))
                return *code;
        }
    }
}
