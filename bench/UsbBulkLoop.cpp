// prnusbloop: the reference for the USB benchmark. A plain libusb bulk-write
// loop: the first device with the vendor and product numbers, its first
// printer-class interface with a bulk-out endpoint, claimed (the kernel's
// driver detached), the file written in blocks, then the 4-byte end trailer.
// Prints the seconds the writes took. Runs under the simulated printer.
//   prnusbloop VID PID FILE [BLOCK]   (VID and PID in hex, BLOCK in bytes, default 4096)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <libusb.h>
#include <unistd.h>
#include <vector>

namespace {

struct Target
{
    // Borrowed from the device list, so it must be opened before that list is freed.
    libusb_device* device = nullptr;
    // -1 means nothing found, since 0 is a valid interface number.
    int interface = -1;
    unsigned char endpoint = 0;
};

// Returns an empty Target when nothing matches. A negative count, which libusb gives on error,
// skips the loop and ends the same way.
Target findTarget(libusb_device** list, ssize_t count, unsigned vid, unsigned pid)
{
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor d {};
        if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != vid || d.idProduct != pid)
            continue;
        libusb_config_descriptor* config = nullptr;
        // Falls back to the first configuration when the active one cannot be read; the device is
        // passed over only if both calls fail.
        if (libusb_get_active_config_descriptor(list[i], &config) != 0
            && libusb_get_config_descriptor(list[i], 0, &config) != 0)
            continue;
        Target t;
        // The test of t.interface ends this loop and the next one after a match, as the break
        // further in leaves only the endpoint loop.
        for (int n = 0; n < config->bNumInterfaces && t.interface < 0; ++n) {
            const libusb_interface& iface = config->interface[n];
            for (int a = 0; a < iface.num_altsetting && t.interface < 0; ++a) {
                const libusb_interface_descriptor& alt = iface.altsetting[a];
                if (alt.bInterfaceClass != LIBUSB_CLASS_PRINTER)
                    continue;
                for (int e = 0; e < alt.bNumEndpoints; ++e) {
                    const libusb_endpoint_descriptor& ep = alt.endpoint[e];
                    // The low two bits of the attributes hold the transfer type and the top bit of
                    // the address the direction: address 0x01 passes, 0x81 is an input and does
                    // not.
                    if ((ep.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK && !(ep.bEndpointAddress & 0x80)) {
                        // The numbers are copied, so they outlive the descriptor freed below.
                        t = { list[i], alt.bInterfaceNumber, ep.bEndpointAddress };
                        break;
                    }
                }
            }
        }
        libusb_free_config_descriptor(config);
        if (t.interface >= 0)
            return t;
    }
    return {};
}

// A transfer that ends short counts as a failure, even if libusb reports success.
bool writeAll(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length)
{
    int sent = 0;
    return libusb_bulk_transfer(h, endpoint, data, length, &sent, 30000) == 0 && sent == length;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: prnusbloop VID PID FILE [BLOCK]\n");
        return 2;
    }
    const unsigned vid = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 16));
    const unsigned pid = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 16));
    const long block = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 4096;
    // Refuses 0, which is also what text without a number gives, and keeps the length well within
    // the int that libusb takes.
    if (block <= 0 || block > (1 << 24)) {
        std::fprintf(stderr, "prnusbloop: block size out of range\n");
        return 2;
    }
    const int fd = ::open(argv[3], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[3]);
        return 1;
    }
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) {
        std::fprintf(stderr, "prnusbloop: libusb does not start\n");
        ::close(fd);
        return 1;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    const Target t = findTarget(list, count, vid, pid);
    libusb_device_handle* h = nullptr;
    int rc = 1;
    if (!t.device || libusb_open(t.device, &h) != 0) {
        std::fprintf(stderr, "prnusbloop: no printer %04x:%04x\n", vid, pid);
    } else {
        // Lets the claim detach the kernel's driver and the release attach it again, so no
        // separate calls are needed.
        libusb_set_auto_detach_kernel_driver(h, 1);
        if (libusb_claim_interface(h, t.interface) != 0) {
            std::fprintf(stderr, "prnusbloop: cannot claim the interface\n");
        } else {
            std::vector<unsigned char> buffer(static_cast<size_t>(block));
            // Reading the file is inside the measured time, claiming the interface is not.
            const auto t0 = std::chrono::steady_clock::now();
            bool ok = true;
            long long total = 0;
            ssize_t n;
            // A file of 10000 bytes goes out as 4096, 4096 and 1808; the next read gives 0 and
            // ends the loop. A failed write ends it before another read.
            while (ok && (n = ::read(fd, buffer.data(), buffer.size())) > 0) {
                ok = writeAll(h, t.endpoint, buffer.data(), static_cast<int>(n));
                total += n;
            }
            unsigned char trailer[4] = { 0, 0, 0, 0 };
            // Sent as a transfer of its own, only after all writes succeeded, and not counted in
            // total.
            ok = ok && writeAll(h, t.endpoint, trailer, 4);
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            std::printf("%lld bytes in %.3f s\n", total, s);
            rc = ok ? 0 : 1;
            libusb_release_interface(h, t.interface);
        }
        libusb_close(h);
    }
    // Also drops the list's references to the devices; an open handle holds its own, so the list
    // had to last only until libusb_open.
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
    ::close(fd);
    return rc;
}
