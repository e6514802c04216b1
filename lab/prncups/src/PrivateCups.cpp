/*
 * Runs a throwaway cupsd whose configuration, logs, spool and socket lie in one temporary folder,
 * and manages its queues through lpadmin. The constructor builds the folder, writes both
 * configuration files, starts the scheduler and polls it with lpstat until it answers. Each
 * program is started by spawn, its output going to files in the folder's log directory, and waited
 * for by waitFor with a time limit; failure messages are read back from those files. The folder
 * path and the scheduler's pid are the shared state: stop ends the process first, then deletes the
 * folder, so messages must be read before it runs.
 */
#include "prncups/PrivateCups.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace prncups {

namespace {

// The scheduler refuses queues on a device URI whose scheme has no backend;
// these are never run (nothing is printed).
constexpr const char* kBackend = "#!/bin/sh\nexit 1\n";

// Replaces the file's whole content. A stream that failed to open stays failed, so the one check
// after writing covers that case too.
void writeFile(const fs::path& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f)
        throw std::runtime_error("cannot write " + path.string());
}

// A file that is missing or cannot be opened gives an empty string instead of an error, so
// building a failure message does not itself fail.
std::string readFile(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Describes a printer with a single paper size: A4, 210 x 297 mm, is 595 x 842 points at 72 to the
// inch. The make and model goes in unchanged as ModelName, ShortNickName and NickName.
std::string ppdFor(const std::string& makeAndModel)
{
    return "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
           "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"PRIVATE.PPD\"\n"
           "*Manufacturer: \"Private\"\n*Product: \"(Private)\"\n*ModelName: \""
        + makeAndModel + "\"\n*ShortNickName: \"" + makeAndModel + "\"\n*NickName: \"" + makeAndModel
        + "\"\n*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: True\n"
          "*DefaultColorSpace: RGB\n*FileSystem: False\n*Throughput: \"1\"\n"
          "*OpenUI *PageSize: PickOne\n*DefaultPageSize: A4\n"
          "*PageSize A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n*CloseUI: *PageSize\n"
          "*OpenUI *PageRegion: PickOne\n*DefaultPageRegion: A4\n"
          "*PageRegion A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n*CloseUI: *PageRegion\n"
          "*DefaultImageableArea: A4\n*ImageableArea A4/A4: \"0 0 595 842\"\n"
          "*DefaultPaperDimension: A4\n*PaperDimension A4/A4: \"595 842\"\n";
}

// Neither the scheduler nor its tools take part in a caller's emulated devices
// (umockdev's preload).
const std::vector<std::string> kPlainEnv { "LD_PRELOAD=", "UMOCKDEV_DIR=" };

// Starts a program with `env` added, its output to the two files. (No
// /dev/null: under umockdev's preload a device node is the test bed's.)
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out,
            const std::string& err)
{
    // These pointers borrow the strings in argv. execv needs the closing null pointer and does no
    // PATH search, so argv[0] must be a full path.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    // The parent leaves here with the child's pid, or with -1 when the fork failed. Everything
    // below runs in the child.
    if (pid != 0)
        return pid;
    // putenv keeps the pointer it is given; the strings outlive their use because the child goes
    // straight on to exec. The caller's entries come second, so they win over these for the same
    // name.
    for (const auto& e : kPlainEnv)
        ::putenv(const_cast<char*>(e.c_str()));
    for (const auto& e : env)
        ::putenv(const_cast<char*>(e.c_str()));
    // The descriptors opened here close at exec, while the copies dup2 puts on 1 and 2 stay open.
    // Status 127 reports that a file could not be opened or the program could not be started.
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (o < 0 || e < 0)
        ::_exit(127);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// The exit status, or -1 when it did not end within the limit (then killed).
int waitFor(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    for (;;) {
        int st = 0;
        // WNOHANG gives 0 while the child still runs, so the loop can watch the deadline. A normal
        // exit with 3 returns 3; death by SIGTERM (15) returns 128 + 15 = 143.
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (r < 0 && errno != EINTR)
            return -1;
        // The deadline is tested after the child's state, so a child that has already ended is
        // reported even with a limit of zero. The blocking wait after SIGKILL leaves no zombie.
        if (Clock::now() >= end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace

bool PrivateCups::available()
{
    return ::access("/usr/sbin/cupsd", X_OK) == 0 && ::access("/usr/sbin/lpadmin", X_OK) == 0;
}

PrivateCups::PrivateCups(const std::string& base)
{
    if (!available())
        throw std::runtime_error("cupsd or lpadmin is not installed");
    std::string root = base;
    if (root.empty()) {
        // A relative TMPDIR is passed over for /tmp, since the folder's path is written into the
        // scheduler's configuration and the socket name.
        const char* tmp = std::getenv("TMPDIR");
        root = tmp && tmp[0] == '/' ? tmp : "/tmp";
    }
    // A short path: the socket's name must fit a Unix socket address.
    std::string templ = root + "/prncups.XXXXXX";
    // mkdtemp replaces the six X characters in place, so templ then holds the real folder name.
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("cannot make a folder under " + root);
    m_dir = templ;
    const fs::path d = m_dir;
    for (const char* sub : { "root", "bin/backend", "bin/filter", "cache", "state", "spool", "log", "ppd" })
        fs::create_directories(d / sub);
    for (const char* scheme : { "usb", "ipp", "socket" }) {
        writeFile(d / "bin/backend" / scheme, kBackend);
        ::chmod((d / "bin/backend" / scheme).c_str(), 0755);
    }
    m_socket = (d / "cups.sock").string();
    writeFile(d / "root/cups-files.conf",
              "ServerRoot " + (d / "root").string() + "\nServerBin " + (d / "bin").string()
                  + "\nDataDir /usr/share/cups\nCacheDir " + (d / "cache").string() + "\nStateDir "
                  + (d / "state").string() + "\nRequestRoot " + (d / "spool").string() + "\nTempDir "
                  + (d / "spool").string() + "\nAccessLog " + (d / "log/access_log").string() + "\nErrorLog "
                  + (d / "log/error_log").string() + "\nPageLog " + (d / "log/page_log").string()
                  + "\nFileDevice No\n");
    // Only the socket: nothing of the scheduler is reachable over a network.
    writeFile(d / "root/cupsd.conf",
              "Listen " + m_socket
                  + "\nBrowsing No\nWebInterface No\nLogLevel warn\nDefaultAuthType None\n"
                    "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                    "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                    "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    // With -f cupsd stays in the foreground, so this pid remains the scheduler itself and stop can
    // signal and reap it.
    m_cupsd = spawn({ "/usr/sbin/cupsd", "-f", "-c", (d / "root/cupsd.conf").string(), "-s",
                      (d / "root/cups-files.conf").string() },
                    {}, (d / "log/stdout").string(), (d / "log/stderr").string());
    const auto end = Clock::now() + std::chrono::seconds(20);
    bool up = false;
    while (!up && Clock::now() < end) {
        // lpstat is tried once the socket file exists; its exit status 0 counts as an answer. A
        // probe begun just before the 20 seconds end may use its own 5, so the wait can last about
        // 25.
        if (fs::exists(m_socket))
            up = waitFor(spawn({ "/usr/bin/lpstat", "-r" }, env(), (d / "log/lpstat.out").string(),
                               (d / "log/lpstat.err").string()),
                         std::chrono::seconds(5))
                == 0;
        if (!up) {
            int st = 0;
            // A scheduler that has already exited ends the wait early. It is reaped here, so the
            // pid is forgotten to keep stop from signalling a number the system may reuse.
            if (::waitpid(m_cupsd, &st, WNOHANG) == m_cupsd) {
                m_cupsd = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (!up) {
        // The logs are read before stop deletes them. stop is called by hand because a constructor
        // that throws gets no destructor call.
        const std::string why = readFile(d / "log/stderr") + log();
        stop();
        throw std::runtime_error("cupsd did not start: " + why);
    }
}

PrivateCups::~PrivateCups()
{
    stop();
}

// Does nothing on a second call, since the pid and the folder name are cleared. The error code
// overload keeps a failed removal from throwing out of the destructor.
void PrivateCups::stop()
{
    if (m_cupsd > 0) {
        ::kill(m_cupsd, SIGTERM);
        if (waitFor(m_cupsd, std::chrono::seconds(5)) < 0)
            ::kill(m_cupsd, SIGKILL); // waitFor has reaped it
        m_cupsd = -1;
    }
    if (!m_dir.empty()) {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        m_dir.clear();
    }
}

std::vector<std::string> PrivateCups::env() const
{
    return { "CUPS_SERVER=" + m_socket };
}

int PrivateCups::lpadmin(const std::vector<std::string>& args, std::string* err) const
{
    std::vector<std::string> argv { "/usr/sbin/lpadmin" };
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string errPath = m_dir + "/log/lpadmin.err";
    // Gives lpadmin's own status, 127 when it could not be started, or -1 after 20 seconds. Each
    // call truncates the error file, so the text belongs to this call.
    const int status
        = waitFor(spawn(argv, env(), m_dir + "/log/lpadmin.out", errPath), std::chrono::seconds(20));
    if (err)
        *err = readFile(errPath);
    return status;
}

void PrivateCups::addQueue(const std::string& name, const std::string& deviceUri,
                           const std::string& makeAndModel)
{
    // -E has to follow -p: there it enables the queue and lets it accept jobs, while ahead of -p
    // it asks for an encrypted connection.
    std::vector<std::string> args { "-p", name, "-v", deviceUri, "-E" };
    if (makeAndModel.empty()) {
        args.insert(args.end(), { "-m", "raw" });
    } else {
        const fs::path ppd = fs::path(m_dir) / "ppd" / (name + ".ppd");
        writeFile(ppd, ppdFor(makeAndModel));
        args.insert(args.end(), { "-P", ppd.string() });
    }
    std::string err;
    if (lpadmin(args, &err) != 0)
        throw std::runtime_error("lpadmin -p " + name + " failed: " + err);
}

void PrivateCups::removeQueue(const std::string& name)
{
    std::string err;
    if (lpadmin({ "-x", name }, &err) != 0)
        throw std::runtime_error("lpadmin -x " + name + " failed: " + err);
}

std::string PrivateCups::log() const
{
    return readFile(fs::path(m_dir) / "log/error_log");
}

} // namespace prncups
