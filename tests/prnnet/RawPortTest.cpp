// Raw-port connections against real loopback listeners.
#include "SnmpTestKit.h"
#include "TestSupport.h"
#include "prnnet/prnnet.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using prnnettest::Stopwatch;

namespace {

// Runs the raw-port calls of the library, from connect through write and read to close, against
// TCP sockets on the loopback interface. A test usually opens a Listener, connects to its port
// through the library, accepts the other end into an Fd and then reads, stalls or closes there.
// Accepting in the same thread works because the kernel finishes the handshake from the listen
// queue, so the connect must come first. Several tests also compare the number of open descriptors
// before and after, so Fd and Listener close what they hold when their scope ends.
class Fd
{
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        // A negative number means nothing is owned, so the result of a failed accept or socket
        // call can be stored as it is.
        if (m_fd >= 0)
            close(m_fd);
    }
    // Two copies would close the same number twice, and the second close could hit a descriptor
    // opened in between.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// A TCP listener on a loopback address and a free port.
class Listener
{
public:
    // Failure is not thrown: port() stays 0, which a bound TCP socket does not report, so a test
    // can check for it.
    explicit Listener(const std::string& address, int receiveBuffer = 0)
    {
        sockaddr_storage ss {};
        socklen_t len = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
        // The address text picks the family. The port field stays zero in the cleared storage,
        // which asks the kernel for a free port. Text that is neither IPv4 nor IPv6 leaves the
        // family unset, and no port results.
        if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            len = sizeof *v4;
        } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            len = sizeof *v6;
        }
        m_fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The buffer size has to be set before listen(), because accepted sockets inherit it and
        // the TCP window is settled during the handshake.
        if (receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(m_fd, 4) != 0)
            return;
        // Only now is the chosen port known; the call writes it back into the storage that v4 and
        // v6 both point at.
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&ss), &len);
        m_port = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
    }
    ~Listener() { close(m_fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int port() const { return m_port; }
    // Blocks until a connection is queued, so call it after a connect that succeeded.
    int accept() { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_fd = -1;
    int m_port = 0;
};

int freePort()
{
    Listener l("127.0.0.1");
    return l.port(); // closed again when it goes
}

// Byte i is i * 13 + 1 modulo 256: 1, 14, 27 and so on, with byte 20 wrapping from 261 to 5. Since
// 13 is odd, all 256 values occur before the sequence repeats, so a lost or shifted stretch shows
// up in a comparison unless it is a multiple of 256 bytes.
std::vector<unsigned char> pattern(std::size_t n)
{
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 13 + 1);
    return v;
}

// The listener needs a numeric address, while host is what the library is given; the two differ
// when a name has to be resolved.
struct Route
{
    const char* listenOn;
    const char* host;
    bool withTimeouts;
};

// GoogleTest finds this by argument type and prints it in place of the raw bytes of the struct.
void PrintTo(const Route& r, std::ostream* os)
{
    *os << r.host << (r.withTimeouts ? " with time-outs" : "");
}

class RawPortRoundTrip : public testing::TestWithParam<Route>
{
};

TEST_P(RawPortRoundTrip, WriteReadClose)
{
    const Route r = GetParam();
    Listener listener(r.listenOn);
    ASSERT_NE(listener.port(), 0);
    // Taken once the listener is open, so the listener counts on both sides of the comparison at
    // the end.
    const int before = testsupport::countOpenFds();
    const int fd = r.withTimeouts ? NetworkConnectNonBlock(r.host, listener.port(), 5000)
                                  : NetworkConnect(r.host, listener.port());
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    const Fd peer(listener.accept());
    ASSERT_GE(peer.get(), 0);

    // Larger than the socket buffers, so the write only finishes while the peer reads.
    const auto data = pattern(4 << 20);
    std::vector<unsigned char> arrived;
    // The reader has to run before the write starts: 4 MiB do not fit into the socket buffers, and
    // a single thread would wait on itself.
    std::thread reader([&] {
        std::vector<unsigned char> buf(65536);
        while (arrived.size() < data.size()) {
            const ssize_t n = recv(peer.get(), buf.data(), buf.size(), 0);
            if (n <= 0)
                break;
            arrived.insert(arrived.end(), buf.begin(), buf.begin() + n);
        }
    });
    EXPECT_EQ(NetworkWrite(fd, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    // The thread appends to arrived, so the comparison has to wait for the join.
    reader.join();
    EXPECT_EQ(arrived, data);

    const auto reply = pattern(5000);
    // 5000 bytes fit into the socket buffers, so this send needs no reader at the same time.
    ASSERT_EQ(send(peer.get(), reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
    std::vector<unsigned char> got(reply.size());
    EXPECT_EQ(NetworkRead(fd, got.data(), static_cast<int>(got.size())), static_cast<int>(got.size()));
    EXPECT_EQ(got, reply);

    // A count of zero or below is no error: the result is 0, not -1.
    EXPECT_EQ(NetworkRead(fd, got.data(), 0), 0);
    EXPECT_EQ(NetworkWrite(fd, data.data(), 0), 0);
    EXPECT_EQ(NetworkWrite(fd, data.data(), -5), 0);
    EXPECT_EQ(NetworkClose(fd), 0);
    EXPECT_EQ(testsupport::countOpenFds(), before + 1); // only the peer's end is left
}

INSTANTIATE_TEST_SUITE_P(Loopback, RawPortRoundTrip,
                         testing::Values(Route { "127.0.0.1", "127.0.0.1", false },
                                         Route { "127.0.0.1", "127.0.0.1", true },
                                         Route { "::1", "::1", false }, Route { "::1", "::1", true },
                                         Route { "127.0.0.1", "localhost", true }),
                         [](const testing::TestParamInfo<Route>& i) {
                             std::string n
                                 = std::string(i.param.host == std::string("::1") ? "v6" : i.param.host)
                                 + (i.param.withTimeouts ? "_timeouts" : "");
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST(RawPort, FailedConnectsLeaveNothingOpen)
{
    PRNFLASH_REQUIRE_ISOLATION(); // the unknown name would go to the real resolver
    struct Case
    {
        const char* host;
        int port;
    };
    const int closedPort = freePort();
    // In turn: refused on both families, a name that does not resolve, ports on either side of the
    // valid range, and no host. Cut to 16 bits, -1 would turn into 65535 and 65536 into 0, so the
    // range has to be checked first.
    const Case cases[] = {
        { "127.0.0.1", closedPort }, { "::1", closedPort },  { "no-such-host.invalid", 9100 },
        { "127.0.0.1", -1 },         { "127.0.0.1", 65536 }, { nullptr, 9100 },
    };
    for (const Case& c : cases) {
        const int before = testsupport::countOpenFds();
        EXPECT_EQ(NetworkConnect(c.host, c.port), -1) << (c.host ? c.host : "null") << ":" << c.port;
        EXPECT_EQ(NetworkConnectNonBlock(c.host, c.port, 300), -1)
            << (c.host ? c.host : "null") << ":" << c.port;
        EXPECT_EQ(testsupport::countOpenFds(), before);
    }
    EXPECT_EQ(NetworkClose(-1), -1);
}

TEST(RawPort, ReceiverThatStopsReadingEndsTheWriteAfterTheSendTimeOut)
{
    // The small receive buffer limits what the kernel takes in for a peer that never reads, so 64
    // MiB cannot go through.
    Listener listener("127.0.0.1", 4096);
    const int fd = NetworkConnectNonBlock("127.0.0.1", listener.port(), 300);
    ASSERT_GE(fd, 0);
    const Fd peer(listener.accept()); // never reads
    const auto data = pattern(64 << 20);
    const Stopwatch clock;
    // The result is the number of bytes handed over before the time-out, not -1, although the
    // write was cut short.
    const int sent = NetworkWrite(fd, data.data(), static_cast<int>(data.size()));
    const long long ms = clock.ms();
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, static_cast<int>(data.size()));
    EXPECT_GE(ms, 250);
    EXPECT_LE(ms, 3000);
    EXPECT_EQ(NetworkClose(fd), 0);
}

TEST(RawPort, PeerThatClosesEarly)
{
    Listener listener("127.0.0.1");
    const int fd = NetworkConnectNonBlock("127.0.0.1", listener.port(), 2000);
    ASSERT_GE(fd, 0);
    {
        // The inner scope closes the peer with 100 bytes still on their way to fd.
        const Fd peer(listener.accept());
        const auto some = pattern(100);
        ASSERT_EQ(send(peer.get(), some.data(), some.size(), 0), 100);
    }
    std::vector<unsigned char> buf(1000);
    // Asked for 1000 bytes, the read returns the 100 that came before the end of the stream.
    EXPECT_EQ(NetworkRead(fd, buf.data(), static_cast<int>(buf.size())), 100);
    // Writing to the gone peer ends the write; it must not end the process.
    const auto data = pattern(1 << 20);
    EXPECT_LT(NetworkWrite(fd, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    // The kernel may take part of the first write before the reset arrives; the second meets a
    // connection already broken, where a plain send would raise SIGPIPE.
    EXPECT_LT(NetworkWrite(fd, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    EXPECT_EQ(NetworkClose(fd), 0);
}

// A name with an IPv6 and an IPv4 address where only IPv4 listens: the first
// connect fails, its socket is closed, the IPv4 connection is returned. The
// name lives in a private hosts file, mounted in a child's own mount namespace.
TEST(RawPort, NameWithBothFamiliesFallsBackToTheOneThatListens)
{
    PRNFLASH_REQUIRE_ISOLATION();
    Listener listener("127.0.0.1");
    ASSERT_NE(listener.port(), 0);
    testsupport::TempDir dir;
    const std::string hosts = (dir / "hosts").string();
    testsupport::writeFile(hosts, "::1 dualstack.test\n127.0.0.1 dualstack.test\n");

    // A failed expectation in the child would not reach the parent's test result, so the exit code
    // carries the outcome.
    enum Exit { Connected = 0, Refused = 1, NoMount = 2, NotV6First = 3, WrongFamily = 4, Leak = 5 };
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves only through _exit, so it does not run the destructors that would delete
    // the parent's temporary directory.
    if (pid == 0) {
        // The mounts are made private first; otherwise the bind over /etc/hosts could spread to
        // the parent's namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            _exit(NoMount);
        addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        // If IPv4 came first, or alone, the connect would succeed at once and the fallback would
        // go untested.
        if (getaddrinfo("dualstack.test", "1", &hints, &list) != 0 || list->ai_family != AF_INET6
            || !list->ai_next)
            _exit(NotV6First);
        freeaddrinfo(list);
        // Counted after the lookup above, so whatever a first lookup keeps open is already
        // included.
        const int before = testsupport::countOpenFds();
        const int fd = NetworkConnect("dualstack.test", listener.port());
        if (fd < 0)
            _exit(Refused);
        sockaddr_storage peer {};
        socklen_t len = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET)
            _exit(WrongFamily);
        NetworkClose(fd);
        _exit(testsupport::countOpenFds() == before ? Connected : Leak);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == NoMount)
        GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), Connected);
}

// A signal in the middle of a connect must not lift the caller's time-out. The
// listener's queue is full, so the handshake goes unanswered and the connect waits.
TEST(RawPort, SignalDuringConnectKeepsTheTimeOut)
{
    const Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    // With a backlog of 0 Linux still queues one finished connection. The filler takes that place
    // and is never accepted, so it has to stay open to the end.
    ASSERT_EQ(listen(listener.get(), 0), 0);
    ASSERT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    const Fd filler(NetworkConnectNonBlock("127.0.0.1", port, 1000));
    ASSERT_GE(filler.get(), 0);

    struct sigaction quiet
    {
    };
    // An empty handler is needed: an ignored signal would not interrupt the connect, and the
    // default action would end the process.
    quiet.sa_handler = [](int) {};
    struct sigaction old
    {
    };
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0); // no SA_RESTART: the connect sees EINTR

    // -1 means still running. The thread stores took after result, so once took is 0 or more the
    // result is there too.
    std::atomic<long long> took { -1 };
    std::atomic<int> result { 0 };
    std::atomic<pid_t> tid { 0 };
    std::thread connecting([&] {
        tid = ::gettid();
        const Stopwatch clock;
        result = NetworkConnectNonBlock("127.0.0.1", port, 1000);
        took = clock.ms();
    });
    // The signal is meant for the connect's wait for an answer.
    EXPECT_TRUE(testsupport::waitUntil([&] { return tid != 0 && testsupport::threadSleeping(tid); },
                                       std::chrono::seconds(5)));
    // Aimed at the one thread, since a signal to the whole process could be delivered to the main
    // thread instead.
    pthread_kill(connecting.native_handle(), SIGUSR1);
    const bool ended = testsupport::waitUntil([&] { return took >= 0; }, std::chrono::seconds(10));
    EXPECT_TRUE(ended) << "the connect went on past its time-out";
    if (!ended)
        shutdown(listener.get(), SHUT_RDWR); // a refused retry ends the wait
    connecting.join();
    // Put back only after the join, so the empty handler is in place for as long as the signal can
    // arrive.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(result, -1);
    if (result >= 0)
        NetworkClose(result);
}

} // namespace
