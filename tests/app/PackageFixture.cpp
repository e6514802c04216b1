/*
 * Builds a throwaway package directory holding prnflash and a chosen set of its libraries, then
 * runs the program from there and captures what it does. Firmware files come from seeded
 * pseudo-random bytes, so a test can compare them exactly. A watcher process is started with the
 * same base environment as the flasher, and its output is read back from a file; construct it
 * before the run whose messages it should see.
 */
#include "PackageFixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace e2e {

std::string randomBytes(size_t size, unsigned seed)
{
    // The standard fixes the mt19937 sequence, so a given size and seed yield the same bytes on
    // every platform.
    std::mt19937 gen(seed);
    std::string out(size, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen() & 0xFF);
    return out;
}

PackageDir::PackageDir(Usb usb, Net net)
{
    const fs::path bin = testsupport::binDir();
    fs::copy_file(bin / "prnflash", dir() / "prnflash");
    if (net == Net::Library)
        fs::copy_file(bin / "libprnnet.so", dir() / "libprnnet.so");
    // The recorder takes the name libprnusb.so, the same name the real library gets below, so only
    // one can be present. Other Usb values copy neither.
    if (usb == Usb::Recorder)
        fs::copy_file(PRNFLASH_USB_RECORDER, dir() / "libprnusb.so");
    if (usb == Usb::Real) {
        fs::copy_file(bin / "libprndev.so", dir() / "libprndev.so");
        fs::copy_file(bin / "libprnusb.so", dir() / "libprnusb.so");
    }
}

void PackageDir::writeConfig(const std::string& text)
{
    testsupport::writeFile(dir() / "prnflash.cfg", text);
}

std::string PackageDir::addFirmware(const std::string& name, size_t size, unsigned seed)
{
    std::string bytes = randomBytes(size, seed);
    testsupport::writeFile(dir() / name, bytes);
    return bytes;
}

std::vector<std::string> PackageDir::baseEnv() const
{
    return { "XDG_RUNTIME_DIR=" + runtimeDir().string(), "PRNFLASH_DEBUG_STDERR=1" };
}

testsupport::RunResult PackageDir::run(const std::vector<std::string>& args,
                                       const std::vector<std::string>& env, int limitMs) const
{
    std::vector<std::string> argv { (dir() / "prnflash").string() };
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> fullEnv = baseEnv();
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    return testsupport::runProgram(argv, std::chrono::milliseconds(limitMs), fullEnv);
}

Watcher::Watcher(const PackageDir& pkg, int timeoutMs)
{
    const std::string ready = (m_tmp / "ready").string();
    m_child = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string> { testsupport::binDir() + "/prnwatch", kWindowClass, kWindowTitle,
                                   "--timeout", std::to_string(timeoutMs), "--ready-file", ready },
        pkg.baseEnv(), (m_tmp / "out").string(), (m_tmp / "err").string());
    // Blocks until the ready file appears, up to 10 seconds. ADD_FAILURE is non-fatal, so after a
    // timeout the test continues with this object constructed.
    if (!testsupport::waitUntil([&] { return fs::exists(ready); }, std::chrono::seconds(10)))
        ADD_FAILURE() << "prnwatch did not open its window: " << testsupport::readFile(m_tmp / "err");
}

std::optional<int> Watcher::wait(int limitMs)
{
    return m_child->wait(std::chrono::milliseconds(limitMs));
}

std::vector<std::string> Watcher::lines() const
{
    std::vector<std::string> out;
    // Rereads the file on each call, so a call made before the child exits may return partial
    // output.
    std::istringstream in(testsupport::readFile(m_tmp / "out"));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::vector<std::string> Watcher::progress() const
{
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        // rfind with position 0 is a prefix test. For example, "1025 a\tb" yields "b", while a
        // matching line without a tab is kept whole.
        if (line.rfind("1025 ", 0) != 0)
            continue;
        const auto tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
    }
    return out;
}

} // namespace e2e
