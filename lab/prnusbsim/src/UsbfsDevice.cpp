/*
 * Emulates one USB printer at the level of usbfs ioctls, so that a program using libusb meets what
 * looks like a kernel device node. Each ioctl arrives from umockdev through a signal, is looked up
 * in a route table and is answered by one handler under the device's mutex. Submitted URBs do not
 * return their result directly: they move to a per-client queue of finished URBs, from which a
 * later reap collects them, and bulk reads wait in a second queue until the printer has a reply.
 * Bulk traffic needs a claim, and a claim needs the kernel driver detached first. Unplugging
 * finishes the waiting reads with an error and leaves them to be reaped.
 */
#include "UsbfsDevice.h"

#include "prnsim/Digest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <span>
#include <sys/ioctl.h>
#include <umockdev.h>
#include <utility>

namespace prnusbsim {

namespace {

constexpr uint8_t kEndpointOut = 0x01;
// Bit 7 marks the direction towards the host, so this is endpoint 2, inbound.
constexpr uint8_t kEndpointIn = 0x82;
constexpr uint8_t kInterface = 0;
constexpr const char* kDriver = "usblp";
constexpr int kSpeedHigh = 3; // USB_SPEED_HIGH
// A control URB's buffer starts with the setup packet; the data of the transfer follows at this
// offset.
constexpr std::size_t kSetupSize = 8;
// A second "nothing yet" in a row waits this long: libusb sees the emulated
// device file always ready and would otherwise spin.
constexpr unsigned kIdleReapDelayUs = 2000;

// A string descriptor: UTF-16LE of an ASCII text.
std::vector<uint8_t> stringDescriptor(const std::string& text)
{
    // The length byte counts the two header bytes and two bytes per character. 126 characters give
    // 254, which still fits; 127 would give 256 and wrap to 0. "AB" becomes 06 03 41 00 42 00.
    const std::size_t n = std::min<std::size_t>(text.size(), 126);
    std::vector<uint8_t> d { static_cast<uint8_t>(2 + 2 * n), 0x03 };
    for (std::size_t i = 0; i < n; ++i) {
        d.push_back(static_cast<uint8_t>(text[i]));
        d.push_back(0);
    }
    return d;
}

// Holds one reference to a umockdev data block.
class DataRef
{
public:
    DataRef() = default;
    explicit DataRef(UMockdevIoctlData* d)
        : m_d(d)
    {
    }
    ~DataRef()
    {
        if (m_d)
            g_object_unref(m_d);
    }
    DataRef(DataRef&& o) noexcept
        : m_d(std::exchange(o.m_d, nullptr))
    {
    }
    // Swapping hands the old reference to the source object, which drops it when it is destroyed.
    // Nothing is released twice, and assigning to itself does no harm.
    DataRef& operator=(DataRef&& o) noexcept
    {
        std::swap(m_d, o.m_d);
        return *this;
    }
    UMockdevIoctlData* get() const { return m_d; }
    explicit operator bool() const { return m_d != nullptr; }

private:
    UMockdevIoctlData* m_d = nullptr;
};

// Follows the pointer stored at `offset` in a block to `length` bytes of the program's memory. The
// error detail is dropped: callers test the result for null and choose the errno themselves.
DataRef resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length)
{
    GError* error = nullptr;
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(data, offset, length, &error);
    g_clear_error(&error);
    return DataRef(d);
}

gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    return static_cast<UsbfsDevice*>(self)->handleIoctl(client) ? TRUE : FALSE;
}

} // namespace

// Pads to at least three digits and cuts nothing above that: 7 gives "007", 1234 gives "1234". The
// buffer holds seven digits and the terminator.
std::string threeDigits(unsigned n)
{
    char b[8];
    std::snprintf(b, sizeof b, "%03u", n);
    return b;
}

// One submitted URB with the memory blocks it refers to. It can be moved but not copied, because
// each block reference has one holder, so an URB sits in one queue at a time.
struct UsbfsDevice::Urb
{
    DataRef urb;
    DataRef buffer;
    // Where the URB lies in the program's own memory. A discard request names the URB by this
    // address, so it is kept from submission on.
    unsigned long clientAddress = 0;

    // Needs a resolved `urb`; submit turns a failed resolve into EFAULT before it calls this.
    usbdevfs_urb& fields() const { return *reinterpret_cast<usbdevfs_urb*>(urb.get()->data); }
    // Null when the URB was submitted with length zero; length() is then 0 as well, so the two can
    // be used together as an empty range.
    uint8_t* bytes() const { return buffer ? buffer.get()->data : nullptr; }
    std::size_t length() const { return buffer ? static_cast<std::size_t>(buffer.get()->data_len) : 0; }
};

// The state of one opener of the device file. It holds a reference to the umockdev client, so the
// raw pointer that serves as key in m_clients stays valid as long as the entry exists.
struct UsbfsDevice::Client
{
    explicit Client(UMockdevIoctlClient* c)
        : client(c)
    {
        g_object_ref(client);
    }
    ~Client() { g_object_unref(client); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    UMockdevIoctlClient* client;
    std::deque<Urb> done; // completed, for the next reap
    std::deque<Urb> waitingIn; // bulk in without data yet
    // Set by a reap that found nothing and cleared by one that delivered; it decides whether the
    // next empty reap is delayed.
    bool lastReapEmpty = false;
};

// The first 18 bytes are the device descriptor, the other 32 the configuration with its interface
// and endpoints (9 + 9 + 7 + 7, the 0x20 in its total length). control() cuts the array at byte
// 18, so a change in size must be made in all these places.
std::vector<uint8_t> usbDescriptors(const UsbPrinterSettings& s)
{
    return {
        // device: USB 2.0, class per interface, 64-byte control endpoint, strings 1 2 3, one configuration
        0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, static_cast<uint8_t>(s.vendorId & 0xFF),
        static_cast<uint8_t>(s.vendorId >> 8), static_cast<uint8_t>(s.productId & 0xFF),
        static_cast<uint8_t>(s.productId >> 8), 0x00, 0x01, 0x01, 0x02, 0x03, 0x01,
        // configuration 1, self-powered, one interface
        0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0xC0, 0x01,
        // interface 0: printer class, printers subclass, bidirectional
        0x09, 0x04, kInterface, 0x00, 0x02, 0x07, 0x01, 0x02, 0x00,
        // bulk out and bulk in, 512 bytes
        0x07, 0x05, kEndpointOut, 0x02, 0x00, 0x02, 0x00, 0x07, 0x05, kEndpointIn, 0x02, 0x00, 0x02, 0x00
    };
}

UsbfsDevice::UsbfsDevice(const UsbPrinterSettings& settings, const std::string& sysPath,
                         PrinterFunction& printer, UnplugRequest requestUnplug)
    : m_settings(settings)
    , m_sysPath(sysPath)
    , m_printer(printer)
    , m_requestUnplug(std::move(requestUnplug))
{
    m_handler = umockdev_ioctl_base_new();
    // The device itself is the signal's user data, which onIoctl casts back. The destructor
    // disconnects by the same pointer.
    g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(onIoctl), this);
}

UsbfsDevice::~UsbfsDevice()
{
    {
        std::lock_guard lock(m_mutex);
        // An owner means an open channel, so the printer is told of the end here; without an owner
        // there is nothing to close.
        if (m_owner)
            m_printer.closeChannel("shutdown");
        m_clients.clear();
    }
    g_signal_handlers_disconnect_by_data(m_handler, this);
    g_object_unref(m_handler);
}

std::string UsbfsDevice::interfacePath() const
{
    // The last path element is repeated with the configuration and interface number:
    // "/devices/usb1/1-1" gives "/devices/usb1/1-1/1-1:1.0". Without a slash, rfind gives npos,
    // npos + 1 wraps to 0 and the whole path is taken as the name.
    const auto slash = m_sysPath.rfind('/');
    return m_sysPath + "/" + m_sysPath.substr(slash + 1) + ":1.0";
}

std::string UsbfsDevice::devNode() const
{
    return "/dev/bus/usb/" + threeDigits(m_settings.bus) + "/" + threeDigits(m_settings.address);
}

std::string UsbfsDevice::description() const
{
    const auto& s = m_settings;
    const std::string b = threeDigits(s.bus);
    const std::string d = threeDigits(s.address);
    // Each bus takes 128 minor numbers and addresses count from 1: bus 2, address 3 gives 128 + 2
    // = 130. Bus and address must both be at least 1, or the unsigned subtraction wraps.
    const unsigned minor = (s.bus - 1u) * 128u + (s.address - 1u);
    char ids[32];
    // Ends the idVendor value and starts the idProduct line in one go. In the whole description,
    // an escaped \n belongs to the attribute's value, while the real newline ends the line of the
    // description.
    std::snprintf(ids, sizeof ids, "%04x\\n\nA: idProduct=%04x", s.vendorId, s.productId);
    std::string out = "P: " + m_sysPath + "\nN: bus/usb/" + b + "/" + d + "\nE: DEVNAME=/dev/bus/usb/" + b
        + "/" + d + "\nE: DEVTYPE=usb_device\nE: DRIVER=usb\nE: BUSNUM=" + b + "\nE: DEVNUM=" + d
        + "\nE: SUBSYSTEM=usb\n" + "A: busnum=" + std::to_string(s.bus)
        + "\\n\nA: devnum=" + std::to_string(s.address) + "\\n\nA: dev=189:" + std::to_string(minor)
        + "\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\n"
        + "A: bNumConfigurations=1\\n\nA: bDeviceClass=00\\n\nA: idVendor=" + ids + "\\n\n"
        + "A: manufacturer=" + s.printer.mfg + "\\n\nA: product=" + s.printer.model
        + "\\n\nA: serial=" + s.serial + "\\n\nH: descriptors=" + prnsim::toHex(usbDescriptors(s)) + "\n\n";
    out += "P: " + interfacePath() + "\nE: DEVTYPE=usb_interface\nE: DRIVER=" + kDriver
        + "\nE: INTERFACE=7/1/2\nE: SUBSYSTEM=usb\nA: bInterfaceClass=07\\n\nA: bInterfaceSubClass=01\\n\n"
        + "A: bInterfaceProtocol=02\\n\nA: bInterfaceNumber=00\\n\nA: bAlternateSetting= 0\\n\n"
        + "A: bNumEndpoints=02\\n\n\n";
    return out;
}

bool UsbfsDevice::present()
{
    std::lock_guard lock(m_mutex);
    return m_present;
}

// Whether the device is still listed is kept apart from whether it is present. After a write
// during which the printer went away, the device is already gone for the program but still listed,
// so this call still returns true, and a second one returns false.
bool UsbfsDevice::markUnplugged()
{
    std::lock_guard lock(m_mutex);
    goneLocked();
    return std::exchange(m_listed, false);
}

// Needs m_mutex held. The early return makes the printer hear of each unplugging once, whether it
// began in a write or in markUnplugged.
void UsbfsDevice::goneLocked()
{
    if (!m_present)
        return;
    m_present = false;
    // The claim ends without closeChannel; the printer learns of it through unplugged() below.
    m_owner = nullptr;
    // What waits completes as the kernel completes it when a device goes.
    for (auto& [c, client] : m_clients) {
        for (auto& urb : client->waitingIn) {
            urb.fields().status = -ESHUTDOWN;
            urb.fields().actual_length = 0;
            // The URB goes to the finished queue instead of being dropped, so that the program can
            // still reap it. The client entries stay too: submit holds a reference to one while
            // this runs.
            client->done.push_back(std::move(urb));
        }
        client->waitingIn.clear();
    }
    m_printer.unplugged();
}

// Starts afresh as for a new device: the kernel driver is bound again, and the earlier openers are
// forgotten together with the URBs they had not reaped.
void UsbfsDevice::markPluggedIn()
{
    std::lock_guard lock(m_mutex);
    m_present = true;
    m_listed = true;
    m_driverBound = true;
    m_owner = nullptr;
    m_clients.clear();
    m_printer.pluggedIn();
}

UsbfsDevice::Client& UsbfsDevice::clientFor(UMockdevIoctlClient* client)
{
    const auto it = m_clients.find(client);
    if (it != m_clients.end())
        return *it->second;
    // umockdev does not say when a program closes the device file: a new
    // opener is the moment to forget the ones that are gone (a program that
    // polls the bus opens the device again and again).
    std::erase_if(m_clients, [this](const auto& entry) {
        // A vanished owner is spared here, because mayUseInterface still has to notice it and
        // close its channel.
        return entry.first != m_owner && !umockdev_ioctl_client_get_connected(entry.first);
    });
    return *m_clients.emplace(client, std::make_unique<Client>(client)).first->second;
}

// A process that ended without releasing the interface leaves its claim
// behind; a claim of a client that is gone counts as released.
bool UsbfsDevice::mayUseInterface(UMockdevIoctlClient* client)
{
    if (m_owner && m_owner != client && !umockdev_ioctl_client_get_connected(m_owner)) {
        m_printer.closeChannel("error=gone");
        m_clients.erase(m_owner);
        m_owner = nullptr;
    }
    if (m_owner)
        return m_owner == client;
    return !m_driverBound;
}

// Returns 0 or an errno. A refusal by the printer comes first and hits even the present owner;
// otherwise a repeated claim by the owner succeeds without opening a second channel.
int UsbfsDevice::claim(UMockdevIoctlClient* client, bool refused)
{
    if (refused)
        return EBUSY;
    if (m_owner == client)
        return 0;
    if (!mayUseInterface(client))
        return EBUSY;
    m_owner = client;
    m_printer.openChannel("usb:" + threeDigits(m_settings.bus) + "/" + threeDigits(m_settings.address));
    return 0;
}

// Leaves the kernel driver detached; it comes back with USBDEVFS_CONNECT or a new plugging in.
void UsbfsDevice::release(UMockdevIoctlClient* client)
{
    if (m_owner != client)
        return;
    m_printer.closeChannel("");
    m_owner = nullptr;
}

// One ioctl being answered: its client and argument, with the device's lock
// held (a handler may let go of it before it completes the call).
struct UsbfsDevice::Call
{
    UMockdevIoctlClient* client;
    UMockdevIoctlData* arg;
    std::unique_lock<std::mutex>& lock;

    void complete(long result, int error) const { umockdev_ioctl_client_complete(client, result, error); }
    void fail(int error) const { complete(-1, error); }
    void succeed(long result = 0) const { complete(result, 0); }
};

struct UsbfsDevice::IoctlRoute
{
    unsigned long request;
    void (UsbfsDevice::*handle)(Call&);
    bool whileUnplugged; // answered by the handler also when the device has gone
};

// A null result becomes ENOTTY in handleIoctl. The reap requests stay routed after an unplugging,
// so that URBs finished with ESHUTDOWN can be collected before the program sees ENODEV.
const UsbfsDevice::IoctlRoute* UsbfsDevice::routeFor(unsigned long request)
{
    // The usbfs requests libusb makes of a printer.
    static constexpr IoctlRoute kRoutes[] = {
        { USBDEVFS_REAPURBNDELAY, &UsbfsDevice::reapUrb, true },
        { USBDEVFS_REAPURB, &UsbfsDevice::reapUrb, true },
        { USBDEVFS_GET_CAPABILITIES, &UsbfsDevice::getCapabilities, false },
        { USBDEVFS_GET_SPEED, &UsbfsDevice::getSpeed, false },
        { USBDEVFS_CONNECTINFO, &UsbfsDevice::connectInfo, false },
        { USBDEVFS_GETDRIVER, &UsbfsDevice::getDriver, false },
        { USBDEVFS_IOCTL, &UsbfsDevice::driverRequest, false },
        { USBDEVFS_DISCONNECT_CLAIM, &UsbfsDevice::disconnectClaim, false },
        { USBDEVFS_CLAIMINTERFACE, &UsbfsDevice::claimInterface, false },
        { USBDEVFS_RELEASEINTERFACE, &UsbfsDevice::releaseInterface, false },
        { USBDEVFS_SETINTERFACE, &UsbfsDevice::accept, false },
        { USBDEVFS_SETCONFIGURATION, &UsbfsDevice::accept, false },
        { USBDEVFS_CLEAR_HALT, &UsbfsDevice::accept, false },
        { USBDEVFS_RESETEP, &UsbfsDevice::accept, false },
        { USBDEVFS_RESET, &UsbfsDevice::accept, false },
        { USBDEVFS_SUBMITURB, &UsbfsDevice::submit, false },
        { USBDEVFS_DISCARDURB, &UsbfsDevice::discardUrb, false },
    };
    const auto it = std::find_if(std::begin(kRoutes), std::end(kRoutes),
                                 [request](const IoctlRoute& r) { return r.request == request; });
    return it == std::end(kRoutes) ? nullptr : it;
}

// Returns true on each path, as the call has been completed by then, with success or an errno. A
// new handler must likewise complete its call exactly once.
bool UsbfsDevice::handleIoctl(UMockdevIoctlClient* client)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    std::unique_lock lock(m_mutex);
    Call call { client, umockdev_ioctl_client_get_arg(client), lock };
    const IoctlRoute* route = routeFor(request);
    if (!m_present && !(route && route->whileUnplugged))
        call.fail(ENODEV);
    else if (!route)
        call.fail(ENOTTY);
    else
        (this->*route->handle)(call);
    return true;
}

void UsbfsDevice::reapUrb(Call& call)
{
    Client& c = clientFor(call.client);
    // Finished URBs come before the check for presence: after an unplugging the queue is emptied
    // first, and then the reap fails with ENODEV.
    if (!c.done.empty()) {
        Urb urb = std::move(c.done.front());
        c.done.pop_front();
        c.lastReapEmpty = false;
        DataRef slot = resolve(call.arg, 0, sizeof(void*));
        if (!slot) {
            call.fail(EFAULT);
            return;
        }
        // The program gets back the address of its own URB, by which it recognises the transfer.
        umockdev_ioctl_data_set_ptr(slot.get(), 0, urb.urb.get());
        call.succeed();
        return;
    }
    if (!m_present) {
        call.fail(ENODEV);
        return;
    }
    // The flag is read and set before the lock is released, because the client entry may be
    // touched only under the lock. The first empty reap answers at once, the next ones sleep 2 ms
    // each, without holding up other threads that need the device.
    const bool wait = c.lastReapEmpty;
    c.lastReapEmpty = true;
    call.lock.unlock();
    if (wait)
        g_usleep(kIdleReapDelayUs);
    call.fail(EAGAIN);
}

void UsbfsDevice::getCapabilities(Call& call)
{
    DataRef caps = resolve(call.arg, 0, sizeof(uint32_t));
    if (!caps) {
        call.fail(EFAULT);
        return;
    }
    const uint32_t value
        = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
    std::memcpy(caps.get()->data, &value, sizeof value);
    call.succeed();
}

void UsbfsDevice::getSpeed(Call& call)
{
    // The speed is the return value of the ioctl; nothing is written to the argument.
    call.succeed(kSpeedHigh);
}

void UsbfsDevice::connectInfo(Call& call)
{
    DataRef info = resolve(call.arg, 0, sizeof(usbdevfs_connectinfo));
    if (!info) {
        call.fail(EFAULT);
        return;
    }
    auto* ci = reinterpret_cast<usbdevfs_connectinfo*>(info.get()->data);
    ci->devnum = m_settings.address;
    ci->slow = 0;
    call.succeed();
}

void UsbfsDevice::getDriver(Call& call)
{
    DataRef drv = resolve(call.arg, 0, sizeof(usbdevfs_getdriver));
    if (!drv) {
        call.fail(EFAULT);
        return;
    }
    auto* gd = reinterpret_cast<usbdevfs_getdriver*>(drv.get()->data);
    if (gd->interface != kInterface) {
        // An owner hides the kernel driver's name: a claimed interface reports "usbfs", an
        // unclaimed one "usblp" while bound, and ENODATA when neither holds it.
        call.fail(EINVAL);
    } else if (m_owner) {
        std::snprintf(gd->driver, sizeof gd->driver, "usbfs");
        call.succeed();
    } else if (m_driverBound) {
        std::snprintf(gd->driver, sizeof gd->driver, "%s", kDriver);
        call.succeed();
    } else {
        call.fail(ENODATA);
    }
}

// USBDEVFS_IOCTL: the kernel driver of the interface detached or attached again.
void UsbfsDevice::driverRequest(Call& call)
{
    DataRef io = resolve(call.arg, 0, sizeof(usbdevfs_ioctl));
    if (!io) {
        call.fail(EFAULT);
        return;
    }
    const auto* ctl = reinterpret_cast<usbdevfs_ioctl*>(io.get()->data);
    const auto code = static_cast<unsigned long>(ctl->ioctl_code);
    if (ctl->ifno != kInterface) {
        call.fail(EINVAL);
    } else if (code == USBDEVFS_DISCONNECT) {
        if (!m_driverBound) {
            call.fail(ENODATA);
            return;
        }
        m_driverBound = false;
        call.succeed();
    } else if (code == USBDEVFS_CONNECT) {
        // The driver cannot return under a claim; the owner has to release the interface first.
        if (m_owner) {
            call.fail(EBUSY);
            return;
        }
        m_driverBound = true;
        call.succeed(1); // libusb reads 0 as "no driver found"
    } else {
        call.fail(ENOTTY);
    }
}

void UsbfsDevice::disconnectClaim(Call& call)
{
    DataRef dc = resolve(call.arg, 0, sizeof(usbdevfs_disconnect_claim));
    if (!dc) {
        call.fail(EFAULT);
        return;
    }
    const auto* req = reinterpret_cast<usbdevfs_disconnect_claim*>(dc.get()->data);
    if (req->interface != kInterface) {
        call.fail(EINVAL);
        return;
    }
    // Asked once and used twice, so that detaching and claiming follow the same answer. A refused
    // claim leaves the kernel driver bound.
    const bool refused = m_printer.refusesClaim();
    if (!m_owner && !refused)
        m_driverBound = false;
    const int error = claim(call.client, refused);
    call.complete(error ? -1 : 0, error);
}

// An unreadable argument counts as a wrong interface number, so the callers answer EINVAL for
// both.
bool UsbfsDevice::namesThePrinterInterface(const Call& call)
{
    DataRef n = resolve(call.arg, 0, sizeof(unsigned));
    unsigned number = 0;
    if (n)
        std::memcpy(&number, n.get()->data, sizeof number);
    return n && number == kInterface;
}

void UsbfsDevice::claimInterface(Call& call)
{
    if (!namesThePrinterInterface(call)) {
        call.fail(EINVAL);
        return;
    }
    const int error = claim(call.client, m_printer.refusesClaim());
    call.complete(error ? -1 : 0, error);
}

void UsbfsDevice::releaseInterface(Call& call)
{
    if (!namesThePrinterInterface(call) || m_owner != call.client) {
        call.fail(EINVAL);
        return;
    }
    release(call.client);
    call.succeed();
}

// Requests that change nothing the printer keeps.
void UsbfsDevice::accept(Call& call)
{
    call.succeed();
}

void UsbfsDevice::discardUrb(Call& call)
{
    unsigned long address = 0;
    if (call.arg && call.arg->data_len >= static_cast<int>(sizeof address))
        std::memcpy(&address, call.arg->data, sizeof address);
    Client& c = clientFor(call.client);
    // Bulk reads that still wait can be discarded. An URB that has already finished is not found
    // and gives EINVAL; its result comes with the next reap.
    const auto it = std::find_if(c.waitingIn.begin(), c.waitingIn.end(),
                                 [address](const Urb& u) { return u.clientAddress == address; });
    if (it == c.waitingIn.end()) {
        call.fail(EINVAL);
        return;
    }
    it->fields().status = -ENOENT;
    it->fields().actual_length = 0;
    // The discarded URB must still be reaped, with status ENOENT. It is moved out before the
    // erase, which then removes an empty shell.
    c.done.push_back(std::move(*it));
    c.waitingIn.erase(it);
    call.succeed();
}

void UsbfsDevice::submit(Call& call)
{
    UMockdevIoctlClient* client = call.client;
    Urb urb;
    urb.urb = resolve(call.arg, 0, sizeof(usbdevfs_urb));
    if (!urb.urb) {
        call.fail(EFAULT);
        return;
    }
    urb.clientAddress = urb.urb.get()->client_addr;
    usbdevfs_urb& f = urb.fields();
    // Checked before the cast to size_t, where -1 would turn into a huge length.
    if (f.buffer_length < 0) {
        call.fail(EINVAL);
        return;
    }
    if (f.buffer_length > 0) {
        // The offset is that of the pointer field inside the URB, not of the data it points to.
        urb.buffer = resolve(urb.urb.get(), offsetof(usbdevfs_urb, buffer),
                             static_cast<std::size_t>(f.buffer_length));
        if (!urb.buffer) {
            call.fail(EFAULT);
            return;
        }
    }
    f.status = 0;
    f.actual_length = 0;
    // This reference survives mayUseInterface below, which erases at most the entry of another
    // client, and map entries do not move.
    Client& c = clientFor(client);
    if (f.type == USBDEVFS_URB_TYPE_CONTROL) {
        int error = 0;
        if (!control(client, urb, error)) {
            call.fail(error);
            return;
        }
        c.done.push_back(std::move(urb));
        call.succeed();
        return;
    }
    if (f.type != USBDEVFS_URB_TYPE_BULK || (f.endpoint != kEndpointOut && f.endpoint != kEndpointIn)) {
        call.fail(EINVAL);
        return;
    }
    if (!mayUseInterface(client) || m_owner != client) {
        // Bulk endpoints belong to the claimed interface.
        call.fail(EBUSY);
        return;
    }
    if (f.endpoint == kEndpointIn) {
        // Queued first and served afterwards, so that a reply the printer already holds completes
        // the URB at once and older reads get their data first. Otherwise it waits for a later
        // write to produce a reply.
        c.waitingIn.push_back(std::move(urb));
        serveIn();
        call.succeed();
        return;
    }
    // The submission succeeds even if the printer stalls or goes away; the program finds that in
    // the URB's status when it reaps.
    bulkOut(urb);
    c.done.push_back(std::move(urb));
    call.succeed();
}

// False means the ioctl itself fails with `error` and the URB is not queued. True means the URB is
// finished, possibly with a stall in its status.
bool UsbfsDevice::control(UMockdevIoctlClient* client, Urb& urb, int& error)
{
    error = EINVAL;
    if (urb.length() < kSetupSize)
        return false;
    const uint8_t* setup = urb.bytes();
    const uint8_t type = setup[0];
    const uint8_t request = setup[1];
    // Setup fields are little-endian. For 80 06 00 03 the value is 0x0300: descriptor kind 3,
    // number 0.
    const unsigned value = setup[2] | (setup[3] << 8);
    const unsigned index = setup[4] | (setup[5] << 8);
    // The smaller of what the host asks for and what its buffer holds after the setup packet,
    // which keeps the copy below inside the buffer.
    const std::size_t room = std::min<std::size_t>(setup[6] | (setup[7] << 8), urb.length() - kSetupSize);
    std::vector<uint8_t> reply;
    if (type == 0x80 && request == 0x06) { // GET_DESCRIPTOR
        const unsigned kind = value >> 8;
        const unsigned number = value & 0xFF;
        const auto all = usbDescriptors(m_settings);
        if (kind == 1) {
            reply.assign(all.begin(), all.begin() + 18);
        } else if (kind == 2 && number == 0) {
            reply.assign(all.begin() + 18, all.end());
        } else if (kind == 3) {
            if (number == 0)
                reply = { 0x04, 0x03, 0x09, 0x04 }; // English (United States)
            else if (number == 1)
                reply = stringDescriptor(m_settings.printer.mfg);
            else if (number == 2)
                reply = stringDescriptor(m_settings.printer.model);
            else if (number == 3)
                reply = stringDescriptor(m_settings.serial);
        }
        if (reply.empty()) {
            urb.fields().status = -EPIPE; // a stall, as a device answers an unknown descriptor
            return true;
        }
    } else if (type == 0xA1 && request == 0x00) { // GET_DEVICE_ID
        if ((index >> 8) != kInterface) {
            urb.fields().status = -EPIPE;
            return true;
        }
        // The device ID can be read without a claim while the kernel driver is detached and nobody
        // else owns the interface.
        if (!mayUseInterface(client) && m_owner != client) {
            error = EBUSY;
            return false;
        }
        const std::string id = m_printer.deviceId();
        // The length prefix is big-endian and counts its own two bytes: an ID of 300 characters
        // gives 302, sent as 01 2E.
        const std::size_t total = id.size() + 2;
        reply = { static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total & 0xFF) };
        reply.insert(reply.end(), id.begin(), id.end());
    } else if (type == 0x80 && request == 0x00) { // GET_STATUS: self-powered
        reply = { 0x01, 0x00 };
    } else if (type == 0xA1 && request == 0x01) { // GET_PORT_STATUS
        reply = { m_printer.portStatus() };
    } else if ((type & 0x80) == 0) {
        return true; // an OUT request without data: accepted
    } else {
        urb.fields().status = -EPIPE;
        return true;
    }
    // A longer reply is cut, not refused: a host that asks for 9 bytes of the configuration gets
    // the first 9 of 32.
    const std::size_t n = std::min(reply.size(), room);
    std::memcpy(urb.bytes() + kSetupSize, reply.data(), n);
    urb.fields().actual_length = static_cast<int>(n);
    return true;
}

void UsbfsDevice::bulkOut(Urb& urb)
{
    usbdevfs_urb& f = urb.fields();
    const PrinterFunction::Written written
        = m_printer.write(std::span<const uint8_t>(urb.bytes(), urb.length()));
    // May be less than the URB's length; the program learns from it how much the printer took.
    f.actual_length = static_cast<int>(written.accepted);
    switch (written.end) {
    case PrinterFunction::WriteEnd::Done:
        serveIn(); // a query's reply may be waited for
        break;
    case PrinterFunction::WriteEnd::Stalled:
        f.status = -EPIPE;
        break;
    case PrinterFunction::WriteEnd::Gone:
        f.status = -ESHUTDOWN;
        // Gone at once for the program; the test bed follows on the timer thread.
        goneLocked();
        // Runs with m_mutex held, so the callback must not call present(), markUnplugged() or
        // markPluggedIn() on this thread: the mutex is not recursive.
        m_requestUnplug(*this);
        break;
    }
}

// Gives the printer's replies to the owner's waiting reads, oldest first, one takeReply per URB.
// It stops when either side runs out, and is called both when a read arrives and when a write may
// have produced a reply.
void UsbfsDevice::serveIn()
{
    if (!m_owner)
        return;
    Client& c = clientFor(m_owner);
    while (!c.waitingIn.empty() && m_printer.hasReply()) {
        Urb urb = std::move(c.waitingIn.front());
        c.waitingIn.pop_front();
        const std::size_t n = m_printer.takeReply(std::span<uint8_t>(urb.bytes(), urb.length()));
        urb.fields().actual_length = static_cast<int>(n);
        urb.fields().status = 0;
        c.done.push_back(std::move(urb));
    }
}

} // namespace prnusbsim
