// What the USB library tests share: simulated printers hosted in the test
// process (which runs under umockdev-wrapper), the real libraries loaded by
// name as the program loads them, and firmware images for the stream.
#pragma once

#include "TestSupport.h"
#include "prnusbsim/UsbSimulator.h"

#include <cstdint>
#include <dlfcn.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace usbtest {

// A library opened from the build's program folder; symbols by name.
class Library
{
public:
    explicit Library(const std::string& file)
        : m_handle(
            dlopen((testsupport::binDir() + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE))
    {
        if (!m_handle)
            throw std::runtime_error(dlerror());
    }
    ~Library() { dlclose(m_handle); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    template<class Fn> Fn get(const char* name) const
    {
        void* p = dlsym(m_handle, name);
        if (!p)
            throw std::runtime_error(std::string("missing export ") + name);
        return reinterpret_cast<Fn>(p);
    }

private:
    void* m_handle;
};

// A printer with the defaults the tests start from.
prnusbsim::UsbPrinterSettings printer(const std::string& name, const std::string& model = "MV-5100");

// Simulated printers recording into a temporary folder.
class SimulatedPrinters
{
public:
    explicit SimulatedPrinters(std::vector<prnusbsim::UsbPrinterSettings> printers);
    prnusbsim::UsbSimulator& sim() { return *m_sim; }
    std::string log(const std::string& name) const;
    const std::filesystem::path& out() const { return m_dir.path(); }

private:
    testsupport::TempDir m_dir;
    std::unique_ptr<prnusbsim::UsbSimulator> m_sim;
};

// A firmware image with the simulator's header: `size` bytes in all.
std::vector<uint8_t> firmwareImage(std::size_t size, uint8_t seed);

// Skips the test when the process does not run under umockdev-wrapper.
#define USBTEST_REQUIRE_PRELOAD()                                                                            \
    do {                                                                                                     \
        if (!prnusbsim::UsbSimulator::preloadActive())                                                       \
            GTEST_SKIP() << "needs umockdev's preload (umockdev-wrapper)";                                   \
    } while (0)

} // namespace usbtest
