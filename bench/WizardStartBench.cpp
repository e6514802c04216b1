// prnwizbench BIN_DIR [RUNS]: time from start to the first page painted, the
// wizard (prnflash without arguments, in a package folder) against a Qt
// Widgets program that shows one empty dialog, taking turns in one run; and,
// for scale, the same dialog holding one line of text (an empty dialog never
// sets up the fonts, which any window with text does). The display is
// whatever the environment gives (QT_QPA_PLATFORM, DISPLAY).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kLimitMs = 30000;
constexpr double kTarget = 1.5;

// Starts `program`, reads its stderr until a line holds `marker`, then ends it.
// The milliseconds it took, or nothing when the marker did not come in time.
std::optional<double> timeToMarker(const std::string& program, const char* arg, const std::string& marker,
                                   const std::vector<std::string>& env)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (std::string& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string arg0 = program;
    std::string arg1 = arg ? arg : "";
    char* argv[] = { arg0.data(), arg ? arg1.data() : nullptr, nullptr };

    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    std::optional<double> result;
    std::string seen;
    const auto deadline = start + std::chrono::milliseconds(kLimitMs);
    while (!result) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p { fds[0], POLLIN, 0 };
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof(buf));
        if (n <= 0)
            break;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find(marker) != std::string::npos)
            result = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    if (!result)
        std::fprintf(stderr, "prnwizbench: %s did not show its window:\n%s\n", program.c_str(), seen.c_str());
    return result;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs("usage: prnwizbench BIN_DIR [RUNS]\n", stderr);
        return 2;
    }
    const fs::path bin = argv[1];
    const int runs = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 100) : 10;

    // A package folder: the program, its network library, a configuration and
    // three firmware files (the language page reads their sizes).
    char pattern[] = "/tmp/prnwizbench.XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path pkg = pattern;
    const fs::path runtime = pkg / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::copy_file(bin / "prnflash", pkg / "prnflash");
    fs::copy_file(bin / "libprnnet.so", pkg / "libprnnet.so");
    {
        std::ofstream cfg(pkg / "prnflash.cfg");
        cfg << "[General]\nEncoding=0\nModelName=Quillar "
               "MX-5100\nVID=2F1A\nPID=0051\nLanguage=0\nFwCount=3\n";
        for (int i = 0; i < 3; ++i) {
            cfg << "[Fw" << i << "]\nFileName=fw" << i << ".bin\nReleaseDate=2026-11-30\n";
            std::ofstream(pkg / ("fw" + std::to_string(i) + ".bin")) << std::string(65536, 'x');
        }
    }
    const std::vector<std::string> env = { "XDG_RUNTIME_DIR=" + runtime.string(), "PRNFLASH_DEBUG_STDERR=1" };

    // prnflash, the empty dialog, the dialog with text: each run takes them
    // in a turned order, so none is always first.
    struct Contender
    {
        std::string program;
        const char* arg;
        const char* marker;
        std::vector<double> times;
    };
    std::vector<Contender> contenders = {
        { (pkg / "prnflash").string(), nullptr, "FWDL: wizard shown", {} },
        { (bin / "prnemptydialog").string(), nullptr, "dialog shown", {} },
        { (bin / "prnemptydialog").string(), "--text", "dialog shown", {} },
    };
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
        for (std::size_t k = 0; k < contenders.size() && ok; ++k) {
            Contender& c = contenders[(k + static_cast<std::size_t>(i)) % contenders.size()];
            const auto t = timeToMarker(c.program, c.arg, c.marker, env);
            ok = t.has_value();
            if (t)
                c.times.push_back(*t);
        }
    }
    fs::remove_all(pkg);
    if (!ok)
        return 1;

    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const double w = median(contenders[0].times);
    const double r = median(contenders[1].times);
    const double rt = median(contenders[2].times);
    const double ratio = r > 0 ? w / r : 0.0;
    std::printf(
        "wizard start (%s, %d runs, median): prnflash %.1f ms, empty dialog %.1f ms: %.2fx (target at "
        "most %.1fx) %s; dialog with one line of text %.1f ms: %.2fx\n",
        platform && *platform ? platform : "default display", runs, w, r, ratio, kTarget,
        ratio <= kTarget ? "OK" : "ABOVE TARGET", rt, rt > 0 ? w / rt : 0.0);
    return 0;
}
