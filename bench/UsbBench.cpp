// libprndev's channel against a plain libusb bulk-write loop, both to the
// same simulated printer hosted in this process (run under umockdev-wrapper,
// bench/usb-channel.sh), and the processor time a waiting read costs.
#include "prnusbsim/UsbSimulator.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <libusb.h>
#include <string>
#include <sys/resource.h>
#include <usb/prndev.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned short kDevice = 1 * 256 + 2;
constexpr std::size_t kBlock = 4096; // what the program writes per call

// User plus system time of the whole process, all threads included, so the work of a simulator
// running in this process counts too. 1.25 s user and 0.5 s system give 1 + 0.75 = 1.75.
double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec)
        + static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Plain libusb: claim the interface, bulk out block by block.
double plainLoop(std::size_t total)
{
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return -1;
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x1209, 0x0001);
    // Stays -1 unless every transfer succeeds; main takes any value up to 0 as failure.
    double result = -1;
    // The order matters: a null handle stops the chain, and the interface can be claimed only once
    // the kernel's driver has let go of it.
    if (h && libusb_detach_kernel_driver(h, 0) == 0 && libusb_claim_interface(h, 0) == 0) {
        std::vector<unsigned char> block(kBlock, 0x5A);
        const auto start = Clock::now();
        bool ok = true;
        for (std::size_t sent = 0; sent < total && ok; sent += kBlock) {
            int done = 0;
            ok = libusb_bulk_transfer(h, 0x01, block.data(), static_cast<int>(kBlock), &done, 60000) == 0;
        }
        // The clock covers the transfers alone; opening, claiming and handing back stay outside
        // it.
        result = ok ? seconds(start) : -1;
        // Release comes before attach, because the kernel's driver cannot bind to an interface
        // that is still claimed.
        libusb_release_interface(h, 0);
        libusb_attach_kernel_driver(h, 0);
    }
    if (h)
        libusb_close(h);
    libusb_exit(ctx);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    // Text that is not a number becomes 0, which the range check below refuses.
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 32;
    const std::string out = argc > 2 ? argv[2] : "/tmp/prnusbbench-out";
    if (mib == 0 || mib > 4096) {
        std::fprintf(stderr, "usage: prnusbbench [MIB] [OUT-FOLDER]\n");
        return 2;
    }
    // A whole number of blocks: 32 MiB is 33554432 bytes, so 8192 writes of 4096 and no short last
    // one.
    const std::size_t total = mib << 20;
    std::vector<prnusbsim::UsbPrinterSettings> printers(1);
    printers[0].printer.name = "bench";
    prnusbsim::finishUsbPrinters(printers);
    prnusbsim::UsbSimulator sim(printers, out);

    void* lib = dlopen("libprndev.so", RTLD_NOW);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto open = reinterpret_cast<PFN_DUOpenConnection>(dlsym(lib, "DUOpenConnection"));
    auto write = reinterpret_cast<PFN_DUWriteData>(dlsym(lib, "DUWriteData"));
    auto read = reinterpret_cast<PFN_DUReadData>(dlsym(lib, "DUReadData"));
    auto close = reinterpret_cast<PFN_DUCloseConnection>(dlsym(lib, "DUCloseConnection"));

    // Runs to its end first, so the interface is given back before the library opens the device.
    const double plain = plainLoop(total);
    if (plain <= 0 || open(kDevice) != 0) {
        std::fprintf(stderr, "the simulated printer does not take the stream\n");
        return 1;
    }
    std::vector<unsigned char> block(kBlock, 0x5A);
    // Started after the open, as plainLoop starts its clock after the claim, so both times cover
    // writes only.
    const auto start = Clock::now();
    for (std::size_t sent = 0; sent < total; sent += kBlock) {
        if (write(block.data(), static_cast<int>(kBlock), 0, kDevice) != 0) {
            std::fprintf(stderr, "DUWriteData failed after %zu bytes\n", sent);
            return 1;
        }
    }
    const double prndev = seconds(start);

    unsigned char reply[44];
    const double cpuBefore = cpuSeconds();
    const auto waitStart = Clock::now();
    // The result is not looked at: what counts is how long the call took and the processor time
    // spent meanwhile.
    read(reply, sizeof reply, 2000, kDevice);
    const double waited = seconds(waitStart);
    const double waitCpu = cpuSeconds() - cpuBefore;
    close(kDevice);

    // The ratio divides times for equal data, so it compares throughput: 1.0 s plain against 1.25
    // s gives 0.80.
    std::printf(
        "usb channel, %zu MiB in %zu-byte writes: plain libusb %.2f s (%.1f MiB/s), DUWriteData %.2f s "
        "(%.1f MiB/s), ratio %.2f\n",
        mib, kBlock, plain, static_cast<double>(mib) / plain, prndev, static_cast<double>(mib) / prndev,
        plain / prndev);
    std::printf("waiting read of %.1f s: %.2f s of processor time (program and simulator)\n", waited,
                waitCpu);
    return 0;
}
