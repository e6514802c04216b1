// prnwatch CLASS TITLE [--timeout MS] [--ready-file PATH] | --help | --version
// Opens a message window with that class and title and prints every message it
// receives, one line each, until a final progress message, the time-out or a
// signal ends it.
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

namespace {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTimeout = 3;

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
        if (const char* name = progressErrorName(lParam))
            return std::string("failed ") + name;
        return "failed " + std::to_string(lParam);
    default:
        return {};
    }
}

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
    std::fflush(stdout);
}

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

int usage(const std::string& problem)
{
    std::fprintf(stderr, "prnwatch: %s\n%s", problem.c_str(), kUsage);
    return kExitUsage;
}

struct Options
{
    std::string windowClass;
    std::string title;
    int timeoutMs = -1;
    std::string readyFile;
};

// The options, or the reason they cannot be used.
std::optional<Options> parseArgs(int argc, char** argv, std::string& problem)
{
    Options o;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--timeout") {
            if (i + 1 >= argc) {
                problem = "--timeout needs a number of milliseconds";
                return std::nullopt;
            }
            const std::string_view v = argv[++i];
            const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), o.timeoutMs);
            if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || o.timeoutMs < 0) {
                problem = "--timeout takes milliseconds, 0 or more, not \"" + std::string(v) + "\"";
                return std::nullopt;
            }
        } else if (a == "--ready-file") {
            if (i + 1 >= argc || !*argv[i + 1]) {
                problem = "--ready-file needs a path";
                return std::nullopt;
            }
            o.readyFile = argv[++i];
        } else if (a.starts_with("--")) {
            problem = "unknown option " + std::string(a);
            return std::nullopt;
        } else if (positional == 0) {
            o.windowClass = a;
            ++positional;
        } else if (positional == 1) {
            o.title = a;
            ++positional;
        } else {
            problem = "one window class and one title, not more";
            return std::nullopt;
        }
    }
    if (positional != 2) {
        problem = "a window class and a title are needed";
        return std::nullopt;
    }
    return o;
}

// Written under a temporary name and renamed, so whoever waits for the file
// never sees it half written.
bool writeReadyFile(const std::string& path, const std::string& content)
{
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    std::FILE* f = std::fopen(tmp.c_str(), "wx");
    if (!f)
        return false;
    const bool written = std::fputs(content.c_str(), f) >= 0;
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
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("%s\n%s", kUsage, kHelp);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("prnwatch %s\n", PRNFLASH_VERSION);
        return 0;
    }
    std::string problem;
    const auto options = parseArgs(argc, argv, problem);
    if (!options)
        return usage(problem);

    // Signals arrive as readable data, so the window is closed (its socket
    // removed) on the normal path out of main.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
        return kExitUsage;
    const platform::UniqueFd signalFd(signalfd(-1, &signals, SFD_CLOEXEC));
    if (!signalFd) {
        std::perror("prnwatch: signalfd");
        return kExitUsage;
    }

    const auto window = platform::MessageWindow::create(options->windowClass, options->title);
    if (!window) {
        std::fprintf(stderr,
                     "prnwatch: cannot open the window \"%s\" \"%s\" (in use, or no message folder)\n",
                     options->windowClass.c_str(), options->title.c_str());
        return kExitUsage;
    }
    if (!options->readyFile.empty()
        && !writeReadyFile(options->readyFile, window->target().socketPath() + "\n")) {
        std::fprintf(stderr, "prnwatch: cannot write %s\n", options->readyFile.c_str());
        return kExitUsage;
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(options->timeoutMs);
    for (;;) {
        int wait = -1;
        if (options->timeoutMs >= 0) {
            const auto left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return kExitTimeout;
            wait = static_cast<int>(left);
        }
        pollfd fds[2] = { { window->fd(), POLLIN, 0 }, { signalFd.get(), POLLIN, 0 } };
        if (poll(fds, 2, wait) < 0)
            continue; // EINTR from a signal we do not watch
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info {};
            if (read(signalFd.get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info)))
                return 128 + static_cast<int>(info.ssi_signo);
        }
        while (const auto m = window->receive(0)) {
            printMessage(*m);
            if (const auto code = finalCode(*m))
                return *code;
        }
    }
}
