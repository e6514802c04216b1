/*
 * Builds a umockdev test bed with a root hub for each bus and the simulated printers below them.
 * Each printer is a pair: a SimUsbPrinter for the behaviour and a UsbfsDevice that answers for its
 * device node. Unplugging and plugging in change the test bed under bedMutex, whichever thread
 * asks, while reloads and fault changes go straight to the printer, which has its own lock. An
 * unplug caused by a printer takes a detour over the timers' thread.
 */
#include "prnusbsim/UsbSimulator.h"

#include "SimUsbPrinter.h"
#include "Timers.h"
#include "UsbfsDevice.h"
#include "prnsim/Digest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <umockdev.h>

namespace prnusbsim {

namespace {

constexpr const char* kController = "/devices/pci0000:00/0000:00:14.0";

std::string busPath(unsigned bus)
{
    return std::string(kController) + "/usb" + std::to_string(bus);
}

// The root hub of a bus, so that tools listing the tree see one.
std::string rootHubDescription(unsigned bus)
{
    const std::vector<uint8_t> descriptors {
        0x12, 0x01, 0x00, 0x02, 0x09, 0x00, 0x01, 0x40, 0x6b, 0x1d, 0x02, 0x00, 0x00, 0x06, 0x03,
        0x02, 0x01, 0x01, 0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xe0, 0x00, 0x09, 0x04, 0x00,
        0x00, 0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0c,
    };
    const std::string b = threeDigits(bus);
    // Each bus owns 128 minor numbers and its root hub takes the first: 0 for bus 1, 128 for bus
    // 2.
    const unsigned minor = (bus - 1) * 128;
    // The doubled backslashes leave an escaped line end in each attribute, which umockdev turns
    // into a real one.
    return "P: " + busPath(bus) + "\nN: bus/usb/" + b + "/001\nE: DEVNAME=/dev/bus/usb/" + b
        + "/001\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=" + b + "\nE: DEVNUM=001\nE: SUBSYSTEM=usb\n"
        + "A: busnum=" + std::to_string(bus) + "\\n\nA: devnum=1\\n\nA: dev=189:" + std::to_string(minor)
        + "\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\nA: bDeviceClass=09\\n\nA: idVendor=1d6b\\n\n"
        + "A: idProduct=0002\\n\nA: maxchild=8\\n\nH: descriptors=" + prnsim::toHex(descriptors) + "\n\n";
}

// The test bed is a GObject: it is given up by dropping the reference, not by delete.
struct TestbedDeleter
{
    void operator()(UMockdevTestbed* t) const { g_object_unref(t); }
};

// A printer and the usbfs device it sits behind.
struct Attached
{
    std::unique_ptr<SimUsbPrinter> printer;
    std::unique_ptr<UsbfsDevice> device; // after the printer: goes first
};

} // namespace

struct UsbSimulator::Impl
{
    // Declared before the devices so that it outlives them; the same goes for the timers, to which
    // the printers hold a reference.
    std::unique_ptr<UMockdevTestbed, TestbedDeleter> testbed;
    Timers timers;
    std::vector<Attached> devices;
    std::mutex bedMutex; // unplugging and plugging in, from signals, tests and the timers

    // The reference stays good because the list does not change once the constructor is done. An
    // unknown name throws.
    Attached& find(const std::string& name)
    {
        for (auto& d : devices) {
            if (d.device->settings().printer.name == name)
                return d;
        }
        throw std::runtime_error("no simulated printer named " + name);
    }

    void add(const std::string& description)
    {
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(testbed.get(), description.c_str(), &error)) {
            const std::string what = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("umockdev refused a device: " + what);
        }
    }

    void attach(UsbfsDevice& d)
    {
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed.get(), d.devNode().c_str(), d.handler(), &error)) {
            const std::string what = error ? error->message : "unknown error";
            g_clear_error(&error);
            throw std::runtime_error("cannot attach to " + d.devNode() + ": " + what);
        }
    }

    void unplug(UsbfsDevice& d)
    {
        std::lock_guard lock(bedMutex);
        removeLocked(d);
    }

    // Needs bedMutex. markUnplugged tells whether the device is still in the test bed, so a second
    // removal, say from a signal after the printer's own unplug, does nothing.
    void removeLocked(UsbfsDevice& d)
    {
        if (!d.markUnplugged())
            return;
        const std::string device = "/sys" + d.sysPath();
        // Announced while the device is still in the test bed, since the event refers to its sysfs
        // entry.
        umockdev_testbed_uevent(testbed.get(), device.c_str(), "remove");
        // The interface before its device, or a stale link stays behind.
        umockdev_testbed_remove_device(testbed.get(), ("/sys" + d.interfacePath()).c_str());
        umockdev_testbed_remove_device(testbed.get(), device.c_str());
    }

    void plugIn(UsbfsDevice& d)
    {
        std::lock_guard lock(bedMutex);
        if (d.present())
            return;
        // An unplug the printer caused may still be on its way.
        removeLocked(d);
        // The handler from before the unplug has to leave the node before attach sets it again; an
        // error is ignored.
        umockdev_testbed_detach_ioctl(testbed.get(), d.devNode().c_str(), nullptr);
        add(d.description());
        attach(d);
        d.markPluggedIn();
        // Comes last: a program that reacts to the event finds the node in place, its handler
        // attached and the device marked present.
        umockdev_testbed_uevent(testbed.get(), ("/sys" + d.sysPath()).c_str(), "add");
    }
};

bool UsbSimulator::preloadActive()
{
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload") != nullptr;
}

UsbSimulator::UsbSimulator(const std::vector<UsbPrinterSettings>& printers, const std::string& outDir)
    : m_impl(std::make_unique<Impl>())
{
    if (!preloadActive())
        throw std::runtime_error("umockdev's preload is missing: run under umockdev-wrapper");
    // libcrypto loads its configuration on first use and leaves a per-thread
    // record with the thread that did: load it here, on the starting thread,
    // not on umockdev's worker thread (a printer's first digest), whose record
    // is reported lost at exit.
    prnsim::sha256Hex({});
    m_impl->testbed.reset(umockdev_testbed_new());
    // Bus 1 is there even when no printer uses it. The hubs are added first because the printers'
    // paths lie below them.
    std::set<unsigned> buses { 1 };
    for (const auto& p : printers)
        buses.insert(p.bus);
    for (unsigned bus : buses)
        m_impl->add(rootHubDescription(bus));
    std::map<unsigned, unsigned> ports;
    Impl* impl = m_impl.get();
    for (std::size_t i = 0; i < printers.size(); ++i) {
        // Ports count from 1 on each bus, in the order of the list: the third printer on bus 2
        // sits at 2-3.
        const unsigned port = ++ports[printers[i].bus];
        const std::string sysPath
            = busPath(printers[i].bus) + "/" + std::to_string(printers[i].bus) + "-" + std::to_string(port);
        Attached attached;
        attached.printer = std::make_unique<SimUsbPrinter>(printers[i], i, outDir, impl->timers);
        attached.device
            = std::make_unique<UsbfsDevice>(printers[i], sysPath, *attached.printer, [impl](UsbfsDevice& d) {
                  // Not on umockdev's worker thread, which
                  // serves the ioctl that caused it.
                  impl->timers.after(0, [impl, &d] { impl->unplug(d); });
              });
        m_impl->add(attached.device->description());
        m_impl->attach(*attached.device);
        // Moves only the two pointers; the printer and the device stay where they are, so the
        // references held to them remain valid.
        m_impl->devices.push_back(std::move(attached));
    }
}

UsbSimulator::~UsbSimulator()
{
    // First, so that no delayed unplug or end of an update runs into the teardown. The nodes are
    // then detached while their devices still exist, because umockdev's worker thread calls into
    // them.
    m_impl->timers.stop();
    for (auto& d : m_impl->devices)
        umockdev_testbed_detach_ioctl(m_impl->testbed.get(), d.device->devNode().c_str(), nullptr);
}

std::string UsbSimulator::rootDir() const
{
    // umockdev hands over a string that the caller must free, hence the copy.
    gchar* root = umockdev_testbed_get_root_dir(m_impl->testbed.get());
    std::string out = root ? root : "";
    g_free(root);
    return out;
}

// Lists the printers in configuration order, unplugged ones included.
std::vector<AttachedPrinter> UsbSimulator::printers() const
{
    std::vector<AttachedPrinter> out;
    for (const auto& d : m_impl->devices) {
        const auto& s = d.device->settings();
        out.push_back({ s.printer.name, s.bus, s.address, d.device->devNode(), s.serial });
    }
    return out;
}

// One line per printer: name, bus, address, device node and serial number, separated by spaces.
std::string UsbSimulator::readyText() const
{
    std::string out;
    for (const auto& p : printers())
        out += p.name + " " + std::to_string(p.bus) + " " + std::to_string(p.address) + " " + p.devNode + " "
            + p.serial + "\n";
    return out;
}

void UsbSimulator::unplug(const std::string& name)
{
    m_impl->unplug(*m_impl->find(name).device);
}

void UsbSimulator::plugIn(const std::string& name)
{
    m_impl->plugIn(*m_impl->find(name).device);
}

// Takes bedMutex anew for each printer, so other changes can come in between.
void UsbSimulator::unplugAll()
{
    for (auto& d : m_impl->devices)
        m_impl->unplug(*d.device);
}

void UsbSimulator::plugInAll()
{
    for (auto& d : m_impl->devices)
        m_impl->plugIn(*d.device);
}

// Matches by name. A new name in the fresh list adds no printer, and a printer missing from it
// runs on unchanged. The usbfs side is not told, so a changed address or vendor number has no
// effect on the attached device.
void UsbSimulator::reload(const std::vector<UsbPrinterSettings>& fresh)
{
    for (const auto& settings : fresh) {
        for (auto& d : m_impl->devices) {
            if (d.device->settings().printer.name == settings.printer.name)
                d.printer->reload(settings);
        }
    }
}

// Replaces the whole set of USB faults, also for a channel that is already open.
void UsbSimulator::setUsbFaults(const std::string& name, const UsbFaults& faults)
{
    m_impl->find(name).printer->setUsbFaults(faults);
}

} // namespace prnusbsim
