/*
 * Gives the tests their temporary folders, file access, child processes and small probes of the
 * system. runProgram ties these together: it sends a child's output to files in a TempDir, waits
 * up to a limit, lets the ChildProcess destructor end what still runs, and then reads the files.
 * ChildProcess keeps the exit status once the child is reaped, and its other methods go by that
 * stored value from then on.
 */
#include "TestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netdb.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

bool isIsolated()
{
    const char* v = std::getenv("PRNFLASH_ISOLATED");
    return v && std::string(v) == "1";
}

std::string binDir()
{
    return PRNFLASH_BIN_DIR;
}
std::string sourceDir()
{
    return PRNFLASH_SOURCE_DIR;
}

int countOpenFds()
{
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n - 1; // the iterator's own descriptor
}

TempDir::TempDir()
{
    // mkdtemp replaces the six X in the string itself, so it needs a writable buffer, and tmpl
    // holds the real folder name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "prnflash-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

TempDir::~TempDir()
{
    // The error_code form is used because a destructor must not throw; what cannot be removed is
    // left behind.
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

void writeFile(const fs::path& path, const std::string& content)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path)
{
    // A file that cannot be opened reads as an empty string, not as an error; threadSleeping
    // relies on this when the thread has ended.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                           const std::string& stdoutPath, const std::string& stderrPath)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the list by this null pointer. The other entries point into argv's
    // strings, which the child has in its own copy of memory.
    args.push_back(nullptr);
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // putenv keeps the pointer and not a copy, which is fine as the strings last until execv.
        // An entry replaces an inherited variable of the same name.
        for (const auto& e : extraEnv)
            putenv(const_cast<char*>(e.c_str()));
        if (!stdoutPath.empty()) {
            int fd = open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                dup2(fd, 1);
        }
        if (!stderrPath.empty()) {
            int fd = open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                dup2(fd, 2);
        }
        // There is no search in PATH, so the first argument must be a path. When execv fails,
        // _exit ends the child without running the parent's exit handlers or flushing its copied
        // buffers; 127 is the shell's code for a command not found.
        execv(args[0], args.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess()
{
    terminate();
}

// A normal exit gives its own code; an end by signal gives 128 plus the number, so SIGKILL (9)
// reads as 137 and SIGTERM (15) as 143.
static int shellStatus(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit)
{
    // A child can be reaped only once, so later calls answer from the stored status.
    if (m_status)
        return m_status;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(m_pid, &st, WNOHANG);
        if (r == m_pid) {
            m_status = shellStatus(st);
            return m_status;
        }
        if (r < 0 && errno != EINTR)
            return std::nullopt;
        // The time is checked after waitpid, so a limit of 0 still asks once; running() depends on
        // that.
        if (std::chrono::steady_clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool ChildProcess::running()
{
    return !wait(std::chrono::milliseconds(0)).has_value();
}

void ChildProcess::terminate()
{
    // After reaping, the system may give the pid to another process, so no signal is sent then.
    if (m_pid <= 0 || m_status)
        return;
    kill(m_pid, SIGTERM);
    if (!wait(std::chrono::milliseconds(2000))) {
        kill(m_pid, SIGKILL);
        wait(std::chrono::milliseconds(5000));
    }
}

RunResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                     const std::vector<std::string>& extraEnv)
{
    // Declared outside the block below, so the folder is still there after the child has been
    // ended and its output is complete. Files also spare the child from blocking on a full pipe.
    TempDir dir;
    const std::string outPath = (dir / "out").string();
    const std::string errPath = (dir / "err").string();
    RunResult r;
    {
        ChildProcess child(argv, extraEnv, outPath, errPath);
        auto st = child.wait(limit);
        r.status = st ? *st : -1; // -1: did not end in time (then killed)
    }
    r.out = readFile(outPath);
    r.err = readFile(errPath);
    return r;
}

bool threadSleeping(pid_t tid)
{
    // The state is the first field after the command name, which may hold
    // spaces and parentheses itself.
    const std::string stat = readFile("/proc/self/task/" + std::to_string(tid) + "/stat");
    const auto close = stat.rfind(')');
    // For "7 (a) b) S 1" the last parenthesis is the one before S, and the four characters from
    // there are compared.
    return close != std::string::npos && stat.compare(close, 4, ") S ") == 0;
}

bool tcpPortOpen(const std::string& host, int port)
{
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
        return false;
    bool ok = false;
    // A name may resolve to several addresses, such as IPv6 and IPv4; one that accepts is enough
    // and ends the loop.
    for (addrinfo* a = res; a && !ok; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        ok = connect(fd, a->ai_addr, a->ai_addrlen) == 0;
        close(fd);
    }
    freeaddrinfo(res);
    return ok;
}

std::string envText(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::set<std::string> wordSet(const std::string& text)
{
    std::istringstream in(text);
    std::set<std::string> out;
    // Any run of white space separates words, and repeats fall together: "a  b a" gives a and b.
    for (std::string w; in >> w;)
        out.insert(w);
    return out;
}

} // namespace testsupport
