#include "platform/LoginInhibitor.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

struct BusClose
{
    // Closed without flushing: a flush waits, without a bound, for a bus that
    // has stopped reading.
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref
{
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using BusMessage = std::unique_ptr<sd_bus_message, MessageUnref>;

// How far the bus has answered the handshake. sd-bus sends the whole handshake
// at once and keeps to itself how much of it the bus answered, which is what
// the debug line names; so the answer is peeked at here, and sd-bus reads none
// of it until the bus has agreed to everything.
class HandshakeWatch
{
public:
    // Watches the bus socket `fd`; false if it cannot.
    bool watch(int fd)
    {
        m_fd = fd;
        m_epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
        // Edge-triggered: woken by each arrival, though earlier words stay unread.
        epoll_event e {};
        e.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        return m_epoll && ::epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &e) == 0;
    }

    // Peeks at what the bus has said: empty while its answer is incomplete
    // or complete and agreeing (agreed()), else why the request ends.
    std::string verdict()
    {
        char buf[512];
        const ssize_t n = ::recv(m_fd, buf, sizeof(buf), MSG_PEEK | MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EINTR
                ? ""
                : std::string("the bus connection failed: ") + std::strerror(errno);
        if (n == 0)
            return "the bus closed the connection";
        std::string_view said(buf, static_cast<std::size_t>(n));
        m_ok = false;
        for (auto end = said.find("\r\n"); end != std::string_view::npos; end = said.find("\r\n")) {
            const std::string_view line = said.substr(0, end);
            said.remove_prefix(end + 2);
            if (line == "DATA" || line.starts_with("DATA "))
                continue; // the challenge before OK
            if (line.starts_with("OK "))
                m_ok = true;
            else if (line == "AGREE_UNIX_FD")
                m_agreed = m_ok; // before OK: out of turn, and OK still awaited
            else
                return m_ok ? "the bus cannot pass descriptors" : "the bus refuses us";
            if (m_agreed)
                return "";
        }
        if (static_cast<std::size_t>(n) == sizeof(buf))
            return "the bus speaks another protocol";
        // Words left unread hide the end of the stream from a peek.
        return m_hungUp ? "the bus closed the connection" : "";
    }

    bool agreed() const { return m_agreed; }

    // Waits up to `ms` for the bus's next words or its hang-up; false on an error.
    bool wait(int ms)
    {
        epoll_event e {};
        const int r = ::epoll_wait(m_epoll.get(), &e, 1, ms);
        if (r > 0 && (e.events & (EPOLLRDHUP | EPOLLHUP)))
            m_hungUp = true;
        return r >= 0 || errno == EINTR;
    }

    const char* step() const
    {
        return m_agreed ? "Hello and Inhibit" : m_ok ? "descriptor passing" : "authentication";
    }

private:
    int m_fd = -1; // sd-bus's
    UniqueFd m_epoll;
    bool m_ok = false;
    bool m_agreed = false;
    bool m_hungUp = false;
};

// The call's reply, kept by sd-bus's callback.
int keepReply(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/)
{
    static_cast<BusMessage*>(userdata)->reset(sd_bus_message_ref(m));
    return 0;
}

// The login manager's Inhibit call, queued behind sd-bus's Hello.
int callInhibit(sd_bus* bus, const InhibitorRequest& request, BusMessage& reply)
{
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "Inhibit");
    const BusMessage call(raw);
    for (const std::string* arg : { &request.what, &request.who, &request.why, &request.mode })
        if (r >= 0)
            r = sd_bus_message_append_basic(call.get(), 's', arg->c_str());
    // No time-out of sd-bus's own: the caller's deadline ends the wait.
    return r < 0 ? r : sd_bus_call_async(bus, nullptr, call.get(), keepReply, &reply, UINT64_MAX);
}

// What sd-bus's negative errno `r` means for the request.
std::string busFailure(int r)
{
    switch (-r) {
    case ECONNRESET:
        return "the bus closed the connection";
    case EBADMSG:
        return "the bus sent a malformed message";
    default:
        return std::string("the bus connection failed: ") + std::strerror(-r);
    }
}

} // namespace

std::string systemBusAddress()
{
    const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return env && *env ? std::string(env) : std::string("unix:path=/run/dbus/system_bus_socket");
}

LoginInhibitor LoginInhibitor::take(const std::string& busAddress, const InhibitorRequest& request,
                                    int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    LoginInhibitor result;
    if (busAddress.empty()) {
        result.m_problem = "no bus";
        return result;
    }
    // The first of several addresses, and a local socket only: a local stream
    // socket connects at once or not at all.
    const std::string first = busAddress.substr(0, busAddress.find(';'));
    if (!first.starts_with("unix:")) {
        result.m_problem = "not a local socket address: " + busAddress;
        return result;
    }
    sd_bus* raw = nullptr;
    if (const int r = sd_bus_new(&raw); r < 0) {
        result.m_problem = std::string("no bus connection: ") + std::strerror(-r);
        return result;
    }
    BusMessage reply; // outlives the bus, whose pending call points at it
    const Bus bus(raw);
    if (sd_bus_set_address(bus.get(), first.c_str()) < 0) {
        result.m_problem = "not a local socket address: " + busAddress;
        return result;
    }
    // sd_bus_start connects without blocking, sends the whole handshake and
    // queues Hello; the rest happens in sd_bus_process.
    if (sd_bus_set_bus_client(bus.get(), 1) < 0 || sd_bus_negotiate_fds(bus.get(), 1) < 0
        || sd_bus_start(bus.get()) < 0) {
        result.m_problem = "no bus at " + busAddress;
        return result;
    }

    HandshakeWatch handshake;
    const auto fail = [&handshake](const std::string& why) {
        LoginInhibitor failed;
        failed.m_problem = why + " (" + handshake.step() + ")";
        return failed;
    };
    const auto msLeft = [deadline] {
        return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    };
    const std::string silent = "no answer from the bus within " + std::to_string(timeoutMs) + " ms";
    if (const int r = callInhibit(bus.get(), request, reply); r < 0)
        return fail(std::string("the request cannot be made: ") + std::strerror(-r));
    const int fd = sd_bus_get_fd(bus.get());
    if (fd < 0 || !handshake.watch(fd))
        return fail("the bus connection cannot be watched");
    // The answer is whole once the bus agreed to pass descriptors (the answer
    // to Inhibit is one).
    for (;;) {
        const std::string why = handshake.verdict();
        if (!why.empty())
            return fail(why);
        if (handshake.agreed())
            break;
        if (msLeft() <= 0)
            return fail(silent);
        if (!handshake.wait(static_cast<int>(msLeft())))
            return fail(std::string("the bus connection failed: ") + std::strerror(errno));
    }
    // Hello, then Inhibit, and their replies: sd-bus's.
    while (!reply) {
        const int r = sd_bus_process(bus.get(), nullptr);
        if (r < 0)
            return fail(busFailure(r));
        if (r > 0)
            continue;
        if (msLeft() <= 0)
            return fail(silent);
        const int w = sd_bus_wait(bus.get(), static_cast<uint64_t>(msLeft()) * 1000);
        if (w < 0 && w != -EINTR)
            return fail(busFailure(w));
    }

    if (sd_bus_message_is_method_error(reply.get(), nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply.get());
        const std::string name = error && error->name ? error->name : "";
        if (error && error->message && *error->message)
            return fail(name + ": " + error->message);
        return fail(name.empty() ? std::string("the bus refuses the call") : name);
    }
    // The descriptor belongs to the reply: a copy of it is kept.
    int inhibitor = -1;
    if (sd_bus_message_read_basic(reply.get(), 'h', &inhibitor) <= 0)
        return fail("no descriptor in the reply");
    result.m_fd.reset(::fcntl(inhibitor, F_DUPFD_CLOEXEC, 3));
    if (!result.m_fd)
        return fail(std::string("the descriptor cannot be kept: ") + std::strerror(errno));
    return result;
}

} // namespace platform
