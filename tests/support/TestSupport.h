// Helpers shared by the test executables: temporary folders, open-descriptor
// counts and child processes that are always reaped.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// True when the run is inside the private network namespace of
// scripts/isolated.sh; tests that bind 161/9100 or use the lab addresses
// (10.77.0.x, fd77::x) skip themselves otherwise.
bool isIsolated();

#define PRNFLASH_REQUIRE_ISOLATION()                                                                         \
    do {                                                                                                     \
        if (!::testsupport::isIsolated())                                                                    \
            GTEST_SKIP() << "needs the private network namespace (scripts/isolated.sh)";                     \
    } while (0)

std::string binDir(); // folder of the built programs and libraries
std::string sourceDir(); // root of the source tree

// Number of open descriptors of this process (entries of /proc/self/fd).
int countOpenFds();

class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

void writeFile(const std::filesystem::path& path, const std::string& content);
std::string readFile(const std::filesystem::path& path);

// A child process started with execv; killed (SIGTERM, then SIGKILL) and reaped
// on destruction unless it has already been waited for.
class ChildProcess
{
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
                 const std::string& stdoutPath = {}, const std::string& stderrPath = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Waits up to the limit; the exit status as the shell sees it (0..255), or
    // 128+signal, or nullopt on time-out (the child keeps running).
    std::optional<int> wait(std::chrono::milliseconds limit);
    bool running();
    void terminate();

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
};

// Runs a program to its end (bounded), returning exit status and captured stdout.
struct RunResult
{
    int status = -1;
    std::string out;
    std::string err;
};
RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                     const std::vector<std::string>& extraEnv = {});

// Polls a predicate every 20 ms up to the limit.
template<class Pred> bool waitUntil(Pred pred, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred())
            return true;
        struct timespec ts
        {
            0, 20'000'000
        };
        nanosleep(&ts, nullptr);
    }
    return pred();
}

// True while the thread `tid` of this process sleeps in the kernel (a blocking
// call waiting): for a test that must act while a call is inside its wait.
bool threadSleeping(pid_t tid);

// True when something accepts a TCP connection / answers on the UDP port.
bool tcpPortOpen(const std::string& host, int port);

// An environment variable's text, empty when unset (the lab's PRNLAB_* lists).
std::string envText(const char* name);
// The words of a space-separated list, as a set.
std::set<std::string> wordSet(const std::string& text);

} // namespace testsupport
