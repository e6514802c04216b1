/*
 * Plays a set of printers on real sockets, all in one thread around an epoll loop with timers.
 * Each printer answers SNMP datagrams from its PrinterModel and accepts raw TCP connections, whose
 * bytes pass through a StreamSplitter and a FileRecorder; the trailers found there go back to the
 * model. When the model starts an update, the raw port stops listening until a timer ends it.
 * Sockets are bound while the simulator is constructed, but nothing is served before run(). SIGHUP
 * re-reads the configuration inside the loop; SIGINT and SIGTERM end it.
 */
#include "prnsim/Simulator.h"

#include "prnsim/PrinterModel.h"
#include "prnsim/Recorder.h"
#include "prnsim/StreamSplitter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <ifaddrs.h>
#include <iostream>
#include <list>
#include <map>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <set>
#include <string_view>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>

namespace prnsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxConnections = 64; // per printer; more are closed at once
constexpr size_t kMaxDelayedReplies = 1024; // per printer, for fault delay
constexpr int kReadRounds = 16; // reads per wake-up, so one peer cannot starve the rest
// Larger than a UDP payload over IPv4 can be (65507 bytes), so an ordinary request arrives whole.
constexpr size_t kDatagramRoom = 65536;

void warn(const std::string& text)
{
    std::cerr << "prnsim: " << text << std::endl;
}

// Call it right after the call that failed: a library call in between may change errno.
std::string errnoText()
{
    return std::strerror(errno);
}

// ---------------------------------------------------------------- addresses

struct Address
{
    std::string text; // as configured, without the port
    sockaddr_storage ss {};
    // The length bind expects for the family: that of sockaddr_in or sockaddr_in6, not of the
    // whole storage.
    socklen_t len = 0;
    unsigned ifindex = 0; // interface carrying the address; 0 for a wildcard

    int family() const { return ss.ss_family; }
    // Any family but AF_INET is read as IPv6, here and in the port accessors, so ss_family has to
    // be set first.
    bool wildcard() const
    {
        if (family() == AF_INET)
            return reinterpret_cast<const sockaddr_in&>(ss).sin_addr.s_addr == htonl(INADDR_ANY);
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr);
    }
    uint16_t port() const
    {
        return ntohs(family() == AF_INET ? reinterpret_cast<const sockaddr_in&>(ss).sin_port
                                         : reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
    }
    void setPort(uint16_t port)
    {
        if (family() == AF_INET)
            reinterpret_cast<sockaddr_in&>(ss).sin_port = htons(port);
        else
            reinterpret_cast<sockaddr_in6&>(ss).sin6_port = htons(port);
    }
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

std::string sockaddrText(const sockaddr_storage& ss)
{
    char buf[INET6_ADDRSTRLEN] {};
    if (ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(in.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    std::string host = buf;
    if (in6.sin6_scope_id != 0)
        host += "%" + std::to_string(in6.sin6_scope_id);
    return "[" + host + "]:" + std::to_string(ntohs(in6.sin6_port));
}

// Finds the interface that carries a local address (0 when none does).
unsigned interfaceOf(const Address& a)
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    // Frees the list on each of the returns below.
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, freeifaddrs);
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // getifaddrs also lists interfaces without an address, with a null ifa_addr.
        if (!i->ifa_addr || i->ifa_addr->sa_family != a.family())
            continue;
        bool same = false;
        if (a.family() == AF_INET) {
            same = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr
                == reinterpret_cast<const sockaddr_in&>(a.ss).sin_addr.s_addr;
        } else {
            const auto* mine = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            const auto& want = reinterpret_cast<const sockaddr_in6&>(a.ss);
            // The same link-local address can exist on several interfaces, so a scope that was
            // given must agree; scope 0 takes the first interface with that address.
            same = std::memcmp(&mine->sin6_addr, &want.sin6_addr, sizeof want.sin6_addr) == 0
                && (want.sin6_scope_id == 0 || want.sin6_scope_id == mine->sin6_scope_id);
        }
        if (same)
            return if_nametoindex(i->ifa_name);
    }
    // The whole of 127.0.0.0/8 lives on the loopback interface.
    if (a.family() == AF_INET
        && (ntohl(reinterpret_cast<const sockaddr_in&>(a.ss).sin_addr.s_addr) >> 24) == 127)
        return if_nametoindex("lo");
    return 0;
}

// Compares address and port only. The IPv6 scope is left out, so two link-local senders that
// differ in nothing but scope count as one.
bool sameSender(const sockaddr_storage& a, const sockaddr_storage& b)
{
    if (a.ss_family != b.ss_family)
        return false;
    if (a.ss_family == AF_INET) {
        const auto& x = reinterpret_cast<const sockaddr_in&>(a);
        const auto& y = reinterpret_cast<const sockaddr_in&>(b);
        return x.sin_addr.s_addr == y.sin_addr.s_addr && x.sin_port == y.sin_port;
    }
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 && x.sin6_port == y.sin6_port;
}

// True when the sender is this host itself.
bool isLocalSender(const sockaddr_storage& peer)
{
    Address a;
    a.ss = peer;
    a.len = peer.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr))
            return true;
        // Scopes of link-local senders are not compared.
        reinterpret_cast<sockaddr_in6&>(a.ss).sin6_scope_id = 0;
    }
    return interfaceOf(a) != 0;
}

// "127.0.0.1", "::1", "[fd77::2]", "fe80::1%lab1".
std::optional<Address> parseAddress(const std::string& text)
{
    Address a;
    a.text = text;
    std::string host = text;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    auto& in = reinterpret_cast<sockaddr_in&>(a.ss);
    // IPv4 is tried first; text that is not a dotted address falls through to IPv6, the only form
    // in which a scope is accepted.
    if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) == 1) {
        in.sin_family = AF_INET;
        a.len = sizeof(sockaddr_in);
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(a.ss);
        std::string scope;
        const size_t pct = host.find('%');
        if (pct != std::string::npos) {
            scope = host.substr(pct + 1);
            host = host.substr(0, pct);
        }
        if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1)
            return std::nullopt;
        in6.sin6_family = AF_INET6;
        if (!scope.empty()) {
            // "%3" is taken as interface number 3 and "%lab1" is looked up by name. Nine digits at
            // most (999999999) keep the number within 32 bits; a longer run of digits is looked up
            // as a name.
            if (scope.find_first_not_of("0123456789") == std::string::npos && scope.size() <= 9)
                in6.sin6_scope_id = static_cast<uint32_t>(std::stoul(scope));
            else
                in6.sin6_scope_id = if_nametoindex(scope.c_str());
            // Zero means that no interface has that name, or that "%0" was given; the address is
            // refused instead of being used without its scope.
            if (in6.sin6_scope_id == 0)
                return std::nullopt;
        }
        a.len = sizeof(sockaddr_in6);
    }
    // A wildcard belongs to no single interface, so its ifindex stays 0 and never matches an
    // arriving broadcast.
    if (!a.wildcard())
        a.ifindex = interfaceOf(a);
    return a;
}

UniqueFd makeSocket(int family, int type)
{
    UniqueFd fd(::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    const int on = 1;
    if (family == AF_INET6)
        setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    return fd;
}

// Creates and binds a socket; updates the address's port when it was 0.
UniqueFd bindSocket(Address& a, int type, bool reuse, std::string& error)
{
    UniqueFd fd = makeSocket(a.family(), type);
    if (!fd) {
        error = errnoText();
        return fd;
    }
    const int on = 1;
    // For UDP this lets several sockets hold the same port, provided each of them sets it; for TCP
    // it lets a port be bound again while old connections are still in TIME_WAIT.
    if (reuse)
        setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), a.sa(), a.len) != 0) {
        error = errnoText();
        return UniqueFd();
    }
    sockaddr_storage bound {};
    socklen_t len = sizeof bound;
    // With port 0 the system picks one, say 40123, and it is written back into the address. A
    // later bindSocket with the same Address then asks for 40123 again instead of drawing a new
    // port.
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0)
        a.setPort(ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                                   : reinterpret_cast<sockaddr_in6&>(bound).sin6_port));
    return fd;
}

// ---------------------------------------------------------------- loop

class Handler
{
public:
    // Virtual because Loop destroys retired handlers through this base.
    virtual ~Handler() = default;
    virtual void onEvents(uint32_t events) = 0;
};

// Epoll keeps a bare pointer to each handler, so a handler must stay at its address until its
// descriptor is removed or closed and the current batch is over. Nothing here is locked: callbacks
// run on the thread that calls run(), and they may call back into the loop.
class Loop
{
public:
    Loop()
        : m_epoll(epoll_create1(EPOLL_CLOEXEC))
    {
        if (!m_epoll)
            throw StartError("epoll_create1: " + errnoText());
    }

    void add(int fd, uint32_t events, Handler* h)
    {
        epoll_event ev {};
        ev.events = events;
        ev.data.ptr = h;
        // A failure is only reported; the handler then stays registered nowhere and gets no
        // events.
        if (epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
            warn("epoll_ctl add: " + errnoText());
    }
    // The mask replaces the earlier one as a whole. Epoll reports EPOLLHUP and EPOLLERR even when
    // they are not asked for.
    void modify(int fd, uint32_t events, Handler* h)
    {
        epoll_event ev {};
        ev.events = events;
        ev.data.ptr = h;
        epoll_ctl(m_epoll.get(), EPOLL_CTL_MOD, fd, &ev);
    }
    void remove(int fd) { epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr); }

    // Runs `fn` once, no sooner than `ms` from now. A timer cannot be taken back, so a callback
    // has to check for itself whether its work is still wanted.
    void after(unsigned ms, std::function<void()> fn)
    {
        m_timers.emplace(Clock::now() + std::chrono::milliseconds(ms), std::move(fn));
    }

    // A handler that ends while events of the same batch may still name it
    // is kept until the batch is done.
    void retire(std::unique_ptr<Handler> h) { m_retired.push_back(std::move(h)); }

    // Takes effect once the current batch of events has been handed out; timers that are due then
    // no longer run.
    void stop() { m_stop = true; }

    void run()
    {
        std::array<epoll_event, 64> events {};
        while (!m_stop) {
            int timeout = -1;
            if (!m_timers.empty()) {
                // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin
                // until the timer is due. An overdue timer gives 0, and a wait above 60 seconds is
                // cut into pieces, each waking to find nothing due.
                const auto wait
                    = std::chrono::ceil<std::chrono::milliseconds>(m_timers.begin()->first - Clock::now());
                timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60'000));
            }
            const int n = epoll_wait(m_epoll.get(), events.data(), static_cast<int>(events.size()), timeout);
            // After EINTR n is -1, so the dispatch below does nothing and the timers still get
            // their turn.
            if (n < 0 && errno != EINTR) {
                warn("epoll_wait: " + errnoText());
                return;
            }
            for (int i = 0; i < n; ++i)
                static_cast<Handler*>(events[static_cast<size_t>(i)].data.ptr)
                    ->onEvents(events[static_cast<size_t>(i)].events);
            // Only now can no event of the batch point at a retired handler.
            m_retired.clear();
            while (!m_stop && !m_timers.empty() && m_timers.begin()->first <= Clock::now()) {
                // Taken out of the map before it runs, so the callback can add timers of its own,
                // as the listen retry does.
                auto fn = std::move(m_timers.begin()->second);
                m_timers.erase(m_timers.begin());
                fn();
            }
            // Frees what timer callbacks retired, before the next wait.
            m_retired.clear();
        }
    }

private:
    UniqueFd m_epoll;
    // Ordered by due time, so begin() is the next to run; timers due at the same instant run in
    // the order they were added.
    std::multimap<Clock::time_point, std::function<void()>> m_timers;
    std::vector<std::unique_ptr<Handler>> m_retired;
    bool m_stop = false;
};

// ---------------------------------------------------------------- printer

class SimPrinter
{
public:
    // The endpoints, connections and timers refer back to the printer by reference or pointer, so
    // it must stay at one address; the simulator holds it through a unique_ptr.
    SimPrinter(Loop& loop, const PrinterSettings& settings, size_t ordinal, const std::string& outDir,
               bool reuse);
    ~SimPrinter();

    const std::string& name() const { return m_fileSettings.name; }
    std::string endpoints() const;
    void reload(const PrinterSettings& fresh);
    void closeConnections(const std::string& reason);

private:
    struct SnmpEndpoint : Handler
    {
        SnmpEndpoint(SimPrinter& p, Address a)
            : printer(p)
            , address(std::move(a))
        {
        }
        void onEvents(uint32_t) override { printer.readDatagrams(*this); }
        SimPrinter& printer;
        Address address;
        UniqueFd fd;
    };

    struct RawEndpoint : Handler
    {
        RawEndpoint(SimPrinter& p, Address a)
            : printer(p)
            , address(std::move(a))
        {
        }
        void onEvents(uint32_t) override { printer.accept(*this); }
        SimPrinter& printer;
        Address address;
        UniqueFd fd;
        // True exactly while fd is listening and registered with the loop. When false, fd may
        // still be bound, or empty after a failed bind.
        bool listening = false;
    };

    // Wildcard socket that hears broadcast and multicast requests.
    struct BroadcastSocket : Handler
    {
        BroadcastSocket(SimPrinter& p, int f)
            : printer(p)
            , family(f)
        {
        }
        void onEvents(uint32_t) override { printer.readBroadcasts(*this); }
        SimPrinter& printer;
        int family;
        UniqueFd fd;
        // Requests answered lately, to answer a packet that reaches the host
        // on two interfaces only once.
        struct Receipt
        {
            // One answered request; the hash stands in for its bytes, which are not kept.
            Clock::time_point at;
            sockaddr_storage sender;
            size_t hash;
            unsigned ifindex;
        };
        // Oldest first. readBroadcasts drops entries older than 100 ms and holds the number at 64.
        std::deque<Receipt> answered;
    };

    // One accepted raw connection. The recorder is declared before the splitter because the
    // splitter is constructed from it. Trailers come back through the lambda to the printer, on
    // the loop's own thread.
    struct Connection : Handler
    {
        Connection(SimPrinter& p, UniqueFd f, unsigned i)
            : printer(p)
            , fd(std::move(f))
            , id(i)
            , recorder(p.m_recorder, [&p](unsigned index, const Trailer& t) { p.onTrailer(index, t); })
            , splitter(recorder)
        {
        }
        void onEvents(uint32_t events) override { printer.serve(*this, events); }
        SimPrinter& printer;
        UniqueFd fd;
        unsigned id;
        FileRecorder recorder;
        StreamSplitter splitter;
        // Bytes read so far, the count that the close and stall faults are measured against.
        uint64_t received = 0;
        // Still open, but no longer read; reload can lift this.
        bool stalled = false;
    };

    void readDatagrams(SnmpEndpoint& ep);
    void readBroadcasts(BroadcastSocket& bs);
    void answer(int replyFd, std::span<const uint8_t> request, const sockaddr_storage& peer,
                socklen_t peerLen);
    void sendReply(int fd, const ber::Bytes& reply, const sockaddr_storage& peer, socklen_t peerLen) const;

    void accept(RawEndpoint& ep);
    void serve(Connection& c, uint32_t events);
    bool applyLimits(Connection& c);
    void stall(Connection& c);
    void finish(Connection& c, const std::string& reason);
    void onTrailer(unsigned index, const Trailer& trailer);
    void syncListening();

    Loop& m_loop;
    PrinterSettings m_fileSettings; // as configured, for comparing on reload
    Recorder m_recorder;
    // Built at the end of the constructor, once the real ports are known; the event and timer
    // functions rely on it being there.
    std::unique_ptr<PrinterModel> m_model;
    std::vector<std::unique_ptr<SnmpEndpoint>> m_snmp;
    std::vector<std::unique_ptr<RawEndpoint>> m_raw;
    std::vector<std::unique_ptr<BroadcastSocket>> m_broadcast;
    // Held by pointer, since epoll keeps the address of each Connection. One in this list has an
    // open descriptor: finish closes and removes it together.
    std::list<std::unique_ptr<Connection>> m_connections;
    unsigned m_nextConnection = 0;
    // Counted up when an update starts, and when a reload ends one, so that the timer of an
    // earlier update sees it is out of date.
    uint64_t m_updateGeneration = 0;
    // Replies waiting in timers, held to kMaxDelayedReplies.
    size_t m_delayed = 0;
    bool m_retryScheduled = false;
    // Timers copy this pointer, so the flag can still be read after the printer is gone. Each
    // checks it before touching `this`.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

SimPrinter::SimPrinter(Loop& loop, const PrinterSettings& settings, size_t ordinal, const std::string& outDir,
                       bool reuse)
    : m_loop(loop)
    , m_fileSettings(settings)
    , m_recorder(std::filesystem::path(outDir) / settings.name)
{
    // The model gets this copy with the real ports filled in, while m_fileSettings keeps a 0 as
    // written, so a reload compares file values with file values.
    PrinterSettings effective = settings;
    for (const std::string& text : settings.bind) {
        auto parsed = parseAddress(text);
        if (!parsed)
            throw StartError("printer " + settings.name + ": bad bind address \"" + text + "\"");
        std::string error;

        auto snmp = std::make_unique<SnmpEndpoint>(*this, *parsed);
        snmp->address.setPort(settings.snmpPort);
        // `reuse` is set for every printer as soon as one of them listens for broadcasts, because
        // the wildcard listener shares the UDP port with these sockets.
        snmp->fd = bindSocket(snmp->address, SOCK_DGRAM, reuse, error);
        if (!snmp->fd)
            throw StartError("printer " + settings.name + ": cannot bind SNMP (udp) "
                             + sockaddrText(snmp->address.ss) + ": " + error);
        // Registered before the model exists; that works because events are handed out only by
        // Loop::run, after construction.
        m_loop.add(snmp->fd.get(), EPOLLIN, snmp.get());
        m_snmp.push_back(std::move(snmp));

        auto raw = std::make_unique<RawEndpoint>(*this, *parsed);
        raw->address.setPort(settings.rawPort);
        // Bound here but not yet listening or registered; syncListening at the end of the
        // constructor does both if the printer is to accept.
        raw->fd = bindSocket(raw->address, SOCK_STREAM, true, error);
        if (!raw->fd)
            throw StartError("printer " + settings.name + ": cannot bind raw port (tcp) "
                             + sockaddrText(raw->address.ss) + ": " + error);
        m_raw.push_back(std::move(raw));
    }
    // A port chosen by the system stays with its socket (see syncListening);
    // the first one is what the printer reports.
    if (settings.rawPort == 0 && !m_raw.empty())
        effective.rawPort = m_raw.front()->address.port();
    // With port 0 and two bind addresses each socket gets a port of its own, say 40001 and 40002;
    // the model and the broadcast listener then both use 40001.
    if (settings.snmpPort == 0 && !m_snmp.empty())
        effective.snmpPort = m_snmp.front()->address.port();

    if (settings.broadcast) {
        // One listener per family is enough, however many addresses the printer has. Wildcard
        // addresses ask for none, having no interface to match an arriving request against.
        std::set<int> families;
        for (const auto& ep : m_snmp) {
            if (!ep->address.wildcard())
                families.insert(ep->address.family());
        }
        for (int family : families) {
            auto bs = std::make_unique<BroadcastSocket>(*this, family);
            // Its zeroed address bytes are the wildcard in both families, so only family, length
            // and port are set.
            Address any;
            any.ss.ss_family = static_cast<sa_family_t>(family);
            any.len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            any.setPort(effective.snmpPort);
            std::string error;
            bs->fd = bindSocket(any, SOCK_DGRAM, true, error);
            if (!bs->fd)
                throw StartError("printer " + settings.name + ": cannot bind the broadcast listener "
                                 + sockaddrText(any.ss) + ": " + error);
            // Makes the kernel attach the destination address and arrival interface to each
            // datagram. Without them readBroadcasts could not tell a broadcast from unicast and
            // would drop everything.
            const int on = 1;
            if (family == AF_INET)
                setsockopt(bs->fd.get(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
            else
                setsockopt(bs->fd.get(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
            m_loop.add(bs->fd.get(), EPOLLIN, bs.get());
            m_broadcast.push_back(std::move(bs));
        }
    }

    // The model comes after the ports, and syncListening after the model, which it asks whether to
    // accept connections.
    m_model = std::make_unique<PrinterModel>(effective, ordinal);
    syncListening();
}

SimPrinter::~SimPrinter()
{
    *m_alive = false;
    // finish uses the loop to unregister and retire connections, so the loop has to outlive the
    // printer.
    closeConnections("shutdown");
}

std::string SimPrinter::endpoints() const
{
    std::string out;
    for (const auto& ep : m_snmp)
        out += name() + " snmp " + ep->address.text + " " + std::to_string(ep->address.port()) + "\n";
    for (const auto& ep : m_raw)
        out += name() + " raw " + ep->address.text + " " + std::to_string(ep->address.port()) + "\n";
    return out;
}

// ------------------------------------------------ SNMP

void SimPrinter::readDatagrams(SnmpEndpoint& ep)
{
    std::vector<uint8_t> buf(kDatagramRoom);
    // Bounded so that a flood on one socket cannot hold up the others; epoll is level-triggered
    // here and reports what is left on the next wait.
    for (int round = 0; round < 64; ++round) {
        sockaddr_storage peer {};
        iovec iov { buf.data(), buf.size() };
        msghdr msg {};
        msg.msg_name = &peer;
        msg.msg_namelen = sizeof peer;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        const ssize_t n = recvmsg(ep.fd.get(), &msg, MSG_DONTWAIT);
        // Usually EAGAIN, the queue being empty; any other error also just ends this turn.
        if (n < 0)
            return;
        // A datagram cut to the buffer is skipped, not parsed as a shorter request.
        if (msg.msg_flags & MSG_TRUNC)
            continue;
        // The reply leaves by the socket that was asked, so it carries the address the peer sent
        // to.
        answer(ep.fd.get(), std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), peer,
               msg.msg_namelen);
    }
}

void SimPrinter::readBroadcasts(BroadcastSocket& bs)
{
    std::vector<uint8_t> buf(kDatagramRoom);
    for (int round = 0; round < 64; ++round) {
        sockaddr_storage peer {};
        iovec iov { buf.data(), buf.size() };
        // Aligned because the CMSG macros read cmsghdr structures straight out of it.
        alignas(cmsghdr) std::array<char, 256> control {};
        msghdr msg {};
        msg.msg_name = &peer;
        msg.msg_namelen = sizeof peer;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        const ssize_t n = recvmsg(bs.fd.get(), &msg, MSG_DONTWAIT);
        if (n < 0)
            return;
        if (msg.msg_flags & MSG_TRUNC)
            continue;
        // Only requests sent to everyone, arriving on an interface that
        // carries one of the printer's addresses; unicast has its own socket.
        bool everyone = false;
        unsigned ifindex = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info {};
                // Copied out, since CMSG_DATA need not be aligned for the structure.
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                const uint32_t dst = ntohl(info.ipi_addr.s_addr);
                everyone = dst == INADDR_BROADCAST || IN_MULTICAST(dst);
                ifindex = static_cast<unsigned>(info.ipi_ifindex);
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info {};
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                everyone = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
                ifindex = info.ipi6_ifindex;
            }
        }
        if (!everyone)
            continue;
        const std::span<const uint8_t> request(buf.data(), static_cast<size_t>(n));
        // Answer from the printer's address on the interface the request came
        // in by; a request of this host's own comes in as the loopback copy,
        // on the sender's interface, and is answered from the first address.
        const SnmpEndpoint* from = nullptr;
        for (const auto& ep : m_snmp) {
            if (ep->address.family() == bs.family && ifindex != 0 && ep->address.ifindex == ifindex) {
                from = ep.get();
                break;
            }
        }
        if (!from && isLocalSender(peer)) {
            for (const auto& ep : m_snmp) {
                if (ep->address.family() == bs.family && !ep->address.wildcard()) {
                    from = ep.get();
                    break;
                }
            }
        }
        // It came in on a network where this printer has no address, so it stays silent there.
        if (!from)
            continue;
        const auto now = Clock::now();
        const size_t hash = std::hash<std::string_view> {}(
            std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
        while (!bs.answered.empty() && now - bs.answered.front().at > std::chrono::milliseconds(100))
            bs.answered.pop_front();
        // Searched from the newest entry, so a repeat is compared with the latest answer to it.
        const auto last = std::find_if(bs.answered.rbegin(), bs.answered.rend(), [&](const auto& r) {
            return r.hash == hash && sameSender(r.sender, peer);
        });
        // Example: a request on interface 2 is answered; its copy on interface 3 a millisecond
        // later is skipped and not noted. The same bytes on interface 2 after 50 ms are a resend
        // and get an answer.
        if (last != bs.answered.rend() && last->ifindex != ifindex)
            continue; // the same packet, seen on a second interface
        if (bs.answered.size() >= 64)
            bs.answered.pop_front();
        bs.answered.push_back({ now, peer, hash, ifindex });
        // Sent from the printer's own SNMP socket, not the wildcard one, so the peer sees which
        // address answered.
        answer(from->fd.get(), request, peer, msg.msg_namelen);
    }
}

void SimPrinter::answer(int replyFd, std::span<const uint8_t> request, const sockaddr_storage& peer,
                        socklen_t peerLen)
{
    const Faults& faults = m_model->settings().faults;
    if (faults.silent)
        return;
    // Built now even when it is sent later, so a delayed reply holds the values of the moment the
    // request came in.
    auto reply = answerDatagram(request, *m_model, m_model->agentOptions());
    if (!reply)
        return;
    if (faults.delayMs == 0) {
        sendReply(replyFd, *reply, peer, peerLen);
        return;
    }
    // Beyond the limit a reply is dropped without a trace, as if the datagram had been lost.
    if (m_delayed >= kMaxDelayedReplies)
        return;
    ++m_delayed;
    // The callback owns the reply and the peer's address. The descriptor is a bare number, which
    // holds because SNMP sockets stay open as long as the printer lives, and `alive` is checked
    // first.
    m_loop.after(faults.delayMs,
                 [this, alive = m_alive, replyFd, bytes = std::move(*reply), peer, peerLen]() {
                     if (!*alive)
                         return;
                     --m_delayed;
                     sendReply(replyFd, bytes, peer, peerLen);
                 });
}

void SimPrinter::sendReply(int fd, const ber::Bytes& reply, const sockaddr_storage& peer,
                           socklen_t peerLen) const
{
    // Read when sending, so a reload also affects replies that were still waiting. A failed send
    // is ignored.
    const int copies = m_model->settings().faults.twice ? 2 : 1;
    for (int i = 0; i < copies; ++i)
        sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&peer), peerLen);
}

// ------------------------------------------------ raw port

void SimPrinter::syncListening()
{
    // Brings each raw socket in line with the fault settings and the update state, and changes
    // nothing where they already agree, so it can be called after any change. Open connections are
    // left alone.
    const bool want = !m_model->settings().faults.refuse && !m_model->updating();
    bool retry = false;
    for (auto& ep : m_raw) {
        if (want && !ep->listening) {
            std::string error;
            // Empty after an earlier bind or listen that failed.
            if (!ep->fd)
                ep->fd = bindSocket(ep->address, SOCK_STREAM, true, error);
            if (ep->fd && ::listen(ep->fd.get(), 16) == 0) {
                ep->listening = true;
                m_loop.add(ep->fd.get(), EPOLLIN, ep.get());
            } else {
                m_recorder.log("error listen " + sockaddrText(ep->address.ss) + ": "
                               + (error.empty() ? errnoText() : error));
                // Dropped so that the retry starts with a fresh socket.
                ep->fd.reset();
                retry = true;
            }
        } else if (!want && ep->listening) {
            // Keep the port bound but not listening, so connections are refused.
            m_loop.remove(ep->fd.get());
            // A socket cannot go back from listening to bound, so it is closed and a new one bound
            // to the same port, which the address has held since the first bind. Connections not
            // yet accepted are lost with the old one.
            ep->fd.reset();
            ep->listening = false;
            std::string error;
            ep->fd = bindSocket(ep->address, SOCK_STREAM, true, error);
        }
    }
    // The flag keeps it to one pending retry, however many sockets failed or however often this is
    // called.
    if (retry && !m_retryScheduled) {
        m_retryScheduled = true;
        m_loop.after(500, [this, alive = m_alive]() {
            if (!*alive)
                return;
            // Cleared first, so that the call below can schedule the next try if listening fails
            // again.
            m_retryScheduled = false;
            syncListening();
        });
    }
}

void SimPrinter::accept(RawEndpoint& ep)
{
    // `listening` is checked because an earlier event of the same batch may have stopped this port
    // while its own event was still to come.
    for (int round = 0; round < 64 && ep.listening; ++round) {
        sockaddr_storage peer {};
        socklen_t len = sizeof peer;
        UniqueFd fd(
            accept4(ep.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd)
            return;
        // Refused connections use up a number too, so an id in the log names one connection only.
        const unsigned id = m_nextConnection++;
        const std::string peerText = sockaddrText(peer);
        if (m_connections.size() >= kMaxConnections) {
            m_recorder.log("error connection " + std::to_string(id) + " from " + peerText
                           + " closed: " + std::to_string(kMaxConnections) + " connections are open");
            // The descriptor closes as it goes out of scope: the peer sees its connection accepted
            // and then ended.
            continue;
        }
        m_recorder.log("open " + std::to_string(id) + " peer=" + peerText);
        Connection* c
            = m_connections.emplace_back(std::make_unique<Connection>(*this, std::move(fd), id)).get();
        m_loop.add(c->fd.get(), EPOLLIN | EPOLLRDHUP, c);
        // A limit of 0 bytes takes effect here, before anything is read.
        applyLimits(*c);
    }
}

// Applies faults close and stall at the current byte count; false once the
// connection has been closed or stalled.
bool SimPrinter::applyLimits(Connection& c)
{
    if (!c.fd || c.stalled)
        return false;
    const Faults& f = m_model->settings().faults;
    // Close is tested first, so it wins when both limits are reached at the same count.
    if (f.closeAfter && c.received >= *f.closeAfter) {
        finish(c, "fault=close");
        return false;
    }
    if (f.stallAfter && c.received >= *f.stallAfter) {
        stall(c);
        return false;
    }
    return true;
}

void SimPrinter::stall(Connection& c)
{
    if (c.stalled)
        return;
    c.stalled = true;
    // Stop reading; only the peer's hang-up is watched for.
    m_loop.modify(c.fd.get(), EPOLLRDHUP, &c);
    m_recorder.log("stall " + std::to_string(c.id) + " bytes=" + std::to_string(c.received));
}

void SimPrinter::serve(Connection& c, uint32_t events)
{
    // Finished by an earlier event of the same batch; the object lives on only until the batch is
    // done.
    if (!c.fd)
        return;
    if (c.stalled) {
        // The hang-up is acted on without reading, so bytes the peer sent after the stall are
        // neither counted nor recorded.
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            finish(c, "stalled");
        return;
    }
    std::array<uint8_t, 65536> buf;
    for (int round = 0; round < kReadRounds; ++round) {
        // Has to come before each read: with a limit already reached `want` would be 0, and recv
        // would return 0 as if the peer had closed.
        if (!applyLimits(c))
            return;
        size_t want = buf.size();
        const Faults& f = m_model->settings().faults;
        // Caps the read so that the fault falls on the exact byte. With a limit of 100000 the
        // reads take at most 65536 and then 34464. The subtraction cannot wrap, since applyLimits
        // has just found the count below both limits.
        if (f.closeAfter)
            want = static_cast<size_t>(std::min<uint64_t>(want, *f.closeAfter - c.received));
        if (f.stallAfter)
            want = static_cast<size_t>(std::min<uint64_t>(want, *f.stallAfter - c.received));
        const ssize_t n = recv(c.fd.get(), buf.data(), want, MSG_DONTWAIT);
        if (n > 0) {
            c.received += static_cast<uint64_t>(n);
            // May call onTrailer before it returns, and so start an update and stop the listener
            // while this connection goes on being read.
            c.splitter.feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
            continue;
        }
        // The peer has ended its side in the normal way, so the log gets no reason.
        if (n == 0) {
            finish(c, "");
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            finish(c, std::string("error=") + errnoText());
        break;
    }
    // The limit may have been reached by the last read. Without this check the fault would wait
    // for another event, which a peer that has sent everything may never cause. After finish it
    // does nothing.
    applyLimits(c);
}

void SimPrinter::finish(Connection& c, const std::string& reason)
{
    // Makes a second call for the same connection do nothing.
    if (!c.fd)
        return;
    // Unregistered while the descriptor is still open, as epoll_ctl requires.
    m_loop.remove(c.fd.get());
    c.fd.reset();
    c.splitter.finish();
    m_recorder.log("close " + std::to_string(c.id) + " bytes=" + std::to_string(c.received)
                   + (reason.empty() ? "" : " " + reason));
    const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                 [&c](const auto& owned) { return owned.get() == &c; });
    if (it != m_connections.end()) {
        // Retired, not destroyed: the caller still holds a reference to `c`, and later events of
        // the batch may point to it.
        m_loop.retire(std::move(*it));
        m_connections.erase(it);
    }
}

void SimPrinter::closeConnections(const std::string& reason)
{
    // Ends because finish takes the front connection out of the list.
    while (!m_connections.empty())
        finish(*m_connections.front(), reason);
}

void SimPrinter::onTrailer(unsigned index, const Trailer& trailer)
{
    using Package = PrinterModel::TrailerOutcome::Package;
    // The model decides what the trailer leads to; the code below only logs it and, for an update,
    // sets the timer and the listener.
    const auto outcome = m_model->onTrailer(trailer);
    if (outcome.downloadError)
        m_recorder.log("dlerror file " + std::to_string(index)
                       + " error-class=" + std::to_string(m_model->errorClass())
                       + " error-code=" + std::to_string(m_model->errorCode()));
    switch (outcome.package) {
    case Package::None:
        break;
    case Package::Rejected:
        m_recorder.log("package rejected after file " + std::to_string(index) + ": download error");
        break;
    case Package::Cancelled:
        m_recorder.log("package cancelled after file " + std::to_string(index));
        break;
    case Package::UpdateStarted: {
        const unsigned ms = m_model->settings().updateTimeMs;
        m_recorder.log("update start state=" + std::to_string(m_model->state())
                       + " version=" + m_model->pendingVersion() + " time=" + std::to_string(ms));
        // The timer keeps this number, so if a new update starts or a reload ends this one, the
        // old timer finds a different count and does nothing.
        const uint64_t generation = ++m_updateGeneration;
        m_loop.after(ms, [this, alive = m_alive, generation]() {
            if (!*alive || generation != m_updateGeneration)
                return;
            // Comes before syncListening, which asks the model whether an update is still going
            // on.
            m_model->finishUpdate();
            m_recorder.log("update done state=" + std::to_string(m_model->state())
                           + " version=" + m_model->firmwareVersion());
            syncListening();
        });
        // Closes the raw port to new connections for the length of the update.
        syncListening();
        break;
    }
    }
}

void SimPrinter::reload(const PrinterSettings& fresh)
{
    // Taken before the model reloads, because the reload itself can end an update.
    const bool wasUpdating = m_model->updating();
    const std::string changed = m_model->reload(m_fileSettings, fresh);
    // Stored only after the comparison above has used the old values, and stored even when nothing
    // changed.
    m_fileSettings = fresh;
    if (changed.empty())
        return;
    // The update's timer is still pending; the new number makes it harmless.
    if (wasUpdating && !m_model->updating())
        ++m_updateGeneration;
    m_recorder.log("reload " + changed + " state=" + std::to_string(m_model->state())
                   + " fault=" + describeFaults(m_model->settings().faults));
    syncListening();
    // Connections stalled by a fault that is gone read on.
    for (const auto& c : m_connections) {
        // Only a limit that is gone altogether lifts the stall; one that was merely raised leaves
        // the connection as it is.
        if (c->stalled && !m_model->settings().faults.stallAfter) {
            c->stalled = false;
            // Bytes that piled up in the socket meanwhile are reported at the next wait.
            m_loop.modify(c->fd.get(), EPOLLIN | EPOLLRDHUP, c.get());
        }
    }
}

// ---------------------------------------------------------------- signals

class SignalWatch : public Handler
{
public:
    SignalWatch(Loop& loop, std::function<void()> onHangup)
        : m_loop(loop)
        , m_onHangup(std::move(onHangup))
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        // A signalfd receives only signals that are blocked. Left unblocked, SIGTERM, SIGINT and
        // SIGHUP would take their usual action instead, so they must be blocked before the loop
        // runs.
        m_fd.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
        if (!m_fd)
            throw StartError("signalfd: " + errnoText());
        m_loop.add(m_fd.get(), EPOLLIN, this);
    }

    void onEvents(uint32_t) override
    {
        signalfd_siginfo info {};
        // Reads until the queue is empty. The work is done as an ordinary loop event, not in a
        // signal handler, so a reload may allocate and do file input.
        while (::read(m_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGHUP)
                m_onHangup();
            else
                m_loop.stop();
        }
    }

private:
    Loop& m_loop;
    std::function<void()> m_onHangup;
    UniqueFd m_fd;
};

} // namespace

// ---------------------------------------------------------------- simulator

class Simulator::Impl
{
public:
    explicit Impl(const SimConfig& config)
        : m_config(config)
        , m_signals(m_loop, [this]() { reload(); })
    {
        // Worked out over all printers before the first one binds, since sockets that share a UDP
        // port must all have the option set.
        bool reuse = false;
        for (const PrinterSettings& p : config.printers)
            reuse = reuse || p.broadcast;
        for (size_t i = 0; i < config.printers.size(); ++i) {
            try {
                m_printers.push_back(
                    std::make_unique<SimPrinter>(m_loop, config.printers[i], i, config.outDir, reuse));
            } catch (const std::runtime_error& e) {
                // Gives the caller one exception type for any runtime error during start, with the
                // text kept.
                throw StartError(e.what());
            }
        }
    }

    std::string endpoints() const
    {
        std::string out;
        for (const auto& p : m_printers)
            out += p->endpoints();
        return out;
    }

    void run()
    {
        m_loop.run();
        // Reached after a stop signal or a failed epoll_wait; closing through finish logs the end
        // and byte count of each connection.
        for (auto& p : m_printers)
            p->closeConnections("shutdown");
    }

private:
    void reload()
    {
        if (m_config.configFile.empty()) {
            warn("SIGHUP: there is no configuration file to re-read");
            return;
        }
        std::vector<PrinterSettings> fresh;
        try {
            // The whole file is read and validated before any printer is touched, so a bad file
            // changes nothing.
            fresh = readConfigFile(m_config.configFile, m_config.defaults);
            validatePrinters(fresh);
        } catch (const ConfigError& e) {
            warn(std::string("SIGHUP: ") + e.what() + "; the printers keep their values");
            return;
        }
        for (auto& printer : m_printers) {
            // Printers are matched by name, so their order in the file may change; one that is
            // renamed is reported once as missing and once as new.
            const auto it = std::find_if(fresh.begin(), fresh.end(),
                                         [&](const PrinterSettings& s) { return s.name == printer->name(); });
            if (it == fresh.end())
                warn("SIGHUP: printer " + printer->name() + " is no longer in the file; it keeps its values");
            else
                printer->reload(*it);
        }
        for (const PrinterSettings& s : fresh) {
            const bool known = std::any_of(m_printers.begin(), m_printers.end(),
                                           [&](const auto& p) { return p->name() == s.name; });
            if (!known)
                warn("SIGHUP: new printer " + s.name + " needs a restart");
        }
    }

    SimConfig m_config;
    // Declared before the signals and printers, which register with it when constructed and are
    // destroyed before it.
    Loop m_loop;
    SignalWatch m_signals;
    std::vector<std::unique_ptr<SimPrinter>> m_printers;
};

// Binds every socket, so when it returns endpoints() already gives the real ports; a failure comes
// out as StartError.
Simulator::Simulator(const SimConfig& config)
    : m_impl(std::make_unique<Impl>(config))
{
}

// Defined here, where Impl is complete, as the unique_ptr needs to delete it.
Simulator::~Simulator() = default;

std::string Simulator::endpoints() const
{
    return m_impl->endpoints();
}

// Blocks the calling thread until SIGINT or SIGTERM arrives or waiting for events fails.
void Simulator::run()
{
    m_impl->run();
}

} // namespace prnsim
