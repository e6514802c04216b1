// A package folder with the real program, its libraries and prnflash.cfg, plus
// a prnwatch window standing in for the caller's window.
#pragma once

#include <TestSupport.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

constexpr const char* kWindowClass = "PrnflashTest";
constexpr const char* kWindowTitle = "Firmware progress";

// Exit status of prnflash as a shell sees it, for the program's result codes.
constexpr int shellCode(int result)
{
    return result & 0xFF;
}

std::string randomBytes(size_t size, unsigned seed);

class PackageDir
{
public:
    // Recorder: the recording libprnusb; Real: the real libprndev and libprnusb.
    enum class Usb { None, Recorder, Real };
    enum class Net { Library, Missing };
    explicit PackageDir(Usb usb = Usb::None, Net net = Net::Library);

    const std::filesystem::path& dir() const { return m_pkg.path(); }
    const std::filesystem::path& runtimeDir() const { return m_runtime.path(); }
    void writeConfig(const std::string& text);
    // Writes a firmware file into the package and returns its bytes.
    std::string addFirmware(const std::string& name, size_t size, unsigned seed);

    // Runs prnflash with the arguments; environment: the private runtime
    // folder, debug lines on stderr, and `env`.
    testsupport::RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                               int limitMs = 120000) const;
    std::vector<std::string> baseEnv() const;

private:
    testsupport::TempDir m_pkg;
    testsupport::TempDir m_runtime;
};

// prnwatch with kWindowClass/kWindowTitle in the package's runtime folder.
class Watcher
{
public:
    explicit Watcher(const PackageDir& pkg, int timeoutMs = 120000);
    // Waits for prnwatch to end (it ends after done or failed); its exit status.
    std::optional<int> wait(int limitMs = 10000);
    std::vector<std::string> lines() const;
    // The readable tails of message 1025 ("start", "progress 50%", "done", ...).
    std::vector<std::string> progress() const;

private:
    testsupport::TempDir m_tmp;
    std::unique_ptr<testsupport::ChildProcess> m_child;
};

} // namespace e2e
