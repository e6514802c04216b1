#include "PrivateCups.h"

#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace testsupport {

namespace {

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kLpadmin = "/usr/sbin/lpadmin";
constexpr const char* kLpstat = "/usr/bin/lpstat";
constexpr const char* kSystemServerBin = "/usr/lib/cups";

// Neither the scheduler nor its tools take part in a test's emulated devices.
const std::vector<std::string> kPlainEnv { "LD_PRELOAD=", "UMOCKDEV_DIR=" };

} // namespace

bool PrivateCups::available()
{
    return access(kCupsd, X_OK) == 0 && access(kLpadmin, X_OK) == 0;
}

PrivateCups::PrivateCups()
{
    if (!available())
        throw std::runtime_error("cupsd or lpadmin is not installed");
    const fs::path root = m_dir.path();
    for (const char* d : { "conf", "spool", "tmp", "cache", "state", "log", "bin/backend" })
        fs::create_directories(root / d);
    // The scheduler accepts a queue only for a device scheme it has a
    // backend for; no job runs here, so stand-ins that fail will do where the
    // system has none.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(kSystemServerBin) / "backend", ec))
        fs::create_symlink(entry.path(), root / "bin/backend" / entry.path().filename(), ec);
    for (const char* scheme : { "usb", "socket" }) {
        const fs::path backend = root / "bin/backend" / scheme;
        if (fs::exists(backend))
            continue;
        writeFile(backend, "#!/bin/sh\nexit 1\n");
        chmod(backend.c_str(), 0755);
    }
    for (const char* d : { "filter", "daemon", "notifier", "monitor", "cgi-bin", "driver" }) {
        const fs::path system = fs::path(kSystemServerBin) / d;
        if (fs::exists(system))
            fs::create_directory_symlink(system, root / "bin" / d);
    }
    m_socket = (root / "cups.sock").string();
    const std::string r = root.string();
    writeFile(root / "conf/cups-files.conf",
              "ServerRoot " + r + "/conf\nRequestRoot " + r + "/spool\nTempDir " + r + "/tmp\nCacheDir " + r
                  + "/cache\nStateDir " + r + "/state\nServerBin " + r + "/bin\nDataDir /usr/share/cups\n"
                  + "ErrorLog " + r + "/log/error_log\nAccessLog " + r + "/log/access_log\nPageLog " + r
                  + "/log/page_log\nFileDevice No\nSandboxing Relaxed\n");
    writeFile(root / "conf/cupsd.conf",
              "Listen " + m_socket
                  + "\nLogLevel warn\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                    "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                    "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n"
                    "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
    m_cupsd = std::make_unique<ChildProcess>(std::vector<std::string> { kCupsd, "-f", "-c",
                                                                        r + "/conf/cupsd.conf", "-s",
                                                                        r + "/conf/cups-files.conf" },
                                             kPlainEnv, r + "/log/stdout", r + "/log/stderr");
    std::vector<std::string> env = kPlainEnv;
    env.push_back(environment());
    const bool up = waitUntil(
        [&] {
            return fs::exists(m_socket) && runProgram({ kLpstat, "-r" }, 5s, env).status == 0;
        },
        15s);
    if (!up)
        throw std::runtime_error("the private cupsd did not come up: " + readFile(root / "log/stderr")
                                 + readFile(root / "log/error_log"));
}

PrivateCups::~PrivateCups()
{
    m_cupsd.reset();
}

void PrivateCups::addQueue(const std::string& name, const std::string& deviceUri,
                           const std::vector<std::string>& extra)
{
    std::vector<std::string> argv { kLpadmin, "-p", name, "-v", deviceUri, "-E" };
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env = kPlainEnv;
    env.push_back(environment());
    const auto r = runProgram(argv, 15s, env);
    if (r.status != 0)
        throw std::runtime_error("lpadmin " + name + " failed: " + r.err);
}

void PrivateCups::addQueueWithModel(const std::string& name, const std::string& deviceUri,
                                    const std::string& makeAndModel)
{
    // The smallest description the scheduler takes; its NickName becomes the
    // queue's make-and-model.
    const fs::path ppd = m_dir / (name + ".ppd");
    writeFile(ppd,
              "*PPD-Adobe: \"4.3\"\n*FormatVersion: \"4.3\"\n*FileVersion: \"1.0\"\n"
              "*LanguageVersion: English\n*LanguageEncoding: ISOLatin1\n*PCFileName: \"TEST.PPD\"\n"
              "*Manufacturer: \"Test\"\n*Product: \"(Test)\"\n*ModelName: \""
                  + makeAndModel + "\"\n*ShortNickName: \"" + makeAndModel + "\"\n*NickName: \""
                  + makeAndModel
                  + "\"\n*PSVersion: \"(3010.000) 0\"\n*LanguageLevel: \"3\"\n*ColorDevice: True\n"
                    "*DefaultColorSpace: RGB\n*FileSystem: False\n*Throughput: \"1\"\n"
                    "*TTRasterizer: Type42\n*OpenUI *PageSize: PickOne\n"
                    "*OrderDependency: 10 AnySetup *PageSize\n*DefaultPageSize: A4\n"
                    "*PageSize A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n*CloseUI: *PageSize\n"
                    "*OpenUI *PageRegion: PickOne\n*OrderDependency: 10 AnySetup *PageRegion\n"
                    "*DefaultPageRegion: A4\n*PageRegion A4/A4: \"<</PageSize[595 842]>>setpagedevice\"\n"
                    "*CloseUI: *PageRegion\n*DefaultImageableArea: A4\n"
                    "*ImageableArea A4/A4: \"0 0 595 842\"\n*DefaultPaperDimension: A4\n"
                    "*PaperDimension A4/A4: \"595 842\"\n");
    addQueue(name, deviceUri, { "-P", ppd.string() });
}

std::string PrivateCups::queueOptions(const std::string& name) const
{
    std::vector<std::string> env = kPlainEnv;
    env.push_back(environment());
    return runProgram({ "/usr/bin/lpoptions", "-p", name }, 15s, env).out;
}

void PrivateCups::removeQueue(const std::string& name)
{
    std::vector<std::string> env = kPlainEnv;
    env.push_back(environment());
    runProgram({ kLpadmin, "-x", name }, 15s, env);
}

} // namespace testsupport
