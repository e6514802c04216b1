/*
 * Runs a cupsd of its own for a test and manages its queues through lpadmin. The constructor lays
 * out folders, stub backends and two configuration files, starts the daemon and returns once
 * lpstat succeeds over the socket. Client commands find that socket through the CUPS_SERVER text
 * from env(), which is set in the child only and leaves the test's own environment alone. A failed
 * start or queue change comes out as std::runtime_error with the tools' own output.
 */
#include "CupsScheduler.h"

#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// The scheduler refuses queues on a device URI whose scheme has no backend;
// these are never run (the tests print nothing).
constexpr const char* kBackend = "#!/bin/sh\nexit 1\n";

// The name is put between double quotes as it is, so it must not hold a double quote. The rest
// describes one paper size, A4, as 595 by 842 points.
std::string ppdFor(const std::string& makeAndModel)
{
    return "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
           "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"TEST.PPD\"\n"
           "*Manufacturer: \"Test\"\n*Product: \"(Test)\"\n*ModelName: \""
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

} // namespace

CupsScheduler::CupsScheduler()
{
    const fs::path d = m_dir.path();
    for (const char* sub : { "root", "bin/backend", "bin/filter", "cache", "state", "spool", "log", "ppd" })
        fs::create_directories(d / sub);
    for (const char* scheme : { "usb", "ipp", "socket" }) {
        // writeFile creates the file without execute permission; chmod then sets the exact mode,
        // whatever the umask. A queue on another scheme needs its own entry in this list.
        writeFile(d / "bin/backend" / scheme, kBackend);
        ::chmod((d / "bin/backend" / scheme).c_str(), 0755);
    }
    // A Unix socket path has to fit into sockaddr_un, 108 bytes on Linux, so the name is short and
    // sits directly in the temporary folder.
    m_socket = (d / "cups.sock").string();
    writeFile(d / "root/cups-files.conf",
              "ServerRoot " + (d / "root").string() + "\nServerBin " + (d / "bin").string()
                  + "\nDataDir /usr/share/cups\nCacheDir " + (d / "cache").string() + "\nStateDir "
                  + (d / "state").string() + "\nRequestRoot " + (d / "spool").string() + "\nTempDir "
                  + (d / "spool").string() + "\nAccessLog " + (d / "log/access_log").string() + "\nErrorLog "
                  + (d / "log/error_log").string() + "\nPageLog " + (d / "log/page_log").string()
                  + "\nFileDevice No\n");
    // Only the socket: nothing of the scheduler is reachable over the network.
    writeFile(d / "root/cupsd.conf",
              "Listen " + m_socket
                  + "\nBrowsing No\nWebInterface No\nLogLevel warn\nDefaultAuthType None\n"
                    "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                    "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n");
    // -f keeps cupsd in the foreground as our direct child. If it went to the background, the
    // ChildProcess would hold the pid of a process that has ended and could not stop the daemon.
    m_cupsd = std::make_unique<ChildProcess>(
        std::vector<std::string> { "/usr/sbin/cupsd", "-f", "-c", (d / "root/cupsd.conf").string(), "-s",
                                   (d / "root/cups-files.conf").string() },
        std::vector<std::string> {}, (d / "log/stdout").string(), (d / "log/stderr").string());
    const bool up = waitUntil(
        [&] {
            // The cheap check for the socket comes first, so that no lpstat is started before
            // there is something to ask. Each probe may take 5 s itself, so the whole wait can run
            // somewhat past 20 s.
            return fs::exists(m_socket)
                && runProgram({ "/usr/bin/lpstat", "-r" }, std::chrono::seconds(5), env()).status == 0;
        },
        std::chrono::seconds(20));
    // The logs are read into the message before the throw unwinds the members, which stops cupsd
    // and then deletes the folder holding them.
    if (!up)
        throw std::runtime_error("cupsd did not start: " + readFile(d / "log/stderr") + log());
}

// cupsd is ended here, before m_dir is destroyed and removes the folders it writes to.
CupsScheduler::~CupsScheduler()
{
    m_cupsd.reset(); // SIGTERM, then SIGKILL, and reaped
}

std::vector<std::string> CupsScheduler::env() const
{
    return { "CUPS_SERVER=" + m_socket };
}

RunResult CupsScheduler::lpadmin(const std::vector<std::string>& args) const
{
    std::vector<std::string> argv { "/usr/sbin/lpadmin" };
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, std::chrono::seconds(20), env());
}

void CupsScheduler::addQueue(const std::string& name, const std::string& deviceUri,
                             const std::string& makeAndModel)
{
    // The place of -E matters: after -p it enables the queue and lets it accept jobs, while before
    // it lpadmin would take it as a request for encryption.
    std::vector<std::string> args { "-p", name, "-v", deviceUri, "-E" };
    if (makeAndModel.empty()) {
        args.insert(args.end(), { "-m", "raw" });
    } else {
        const fs::path ppd = m_dir / ("ppd/" + name + ".ppd");
        writeFile(ppd, ppdFor(makeAndModel));
        args.insert(args.end(), { "-P", ppd.string() });
    }
    const RunResult r = lpadmin(args);
    if (r.status != 0)
        throw std::runtime_error("lpadmin -p " + name + " failed: " + r.err);
}

void CupsScheduler::removeQueue(const std::string& name)
{
    const RunResult r = lpadmin({ "-x", name });
    if (r.status != 0)
        throw std::runtime_error("lpadmin -x " + name + " failed: " + r.err);
}

std::string CupsScheduler::log() const
{
    return readFile(m_dir / "log/error_log");
}

} // namespace testsupport
