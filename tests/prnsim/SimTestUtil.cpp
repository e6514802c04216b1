/*
 * Starts prnsim for a test and gives the test a small client to talk to it. Prnsim launches the
 * process, waits for its ready file and reads the bound sockets from there, so a test can ask for
 * port 0 and look up the real port later. Those ports go to exchange, snmpGet or sendStream, which
 * open a socket of their own for each call. readStatus builds on readText, snmpGet and exchange,
 * and a missing or unfit reply becomes nullopt on the way up. Log lines are read from disk again
 * on each call, so waitForLog sees what prnsim has added meanwhile.
 */
#include "SimTestUtil.h"

#include "prnsim/Digest.h"
#include "prnsim/ImageHeader.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace simtest {

namespace {

// Owns a descriptor until the end of the scope, so the early returns in exchange and sendStream
// need no close of their own. Copies are deleted because two owners would close the same number
// twice.
class Fd
{
public:
    explicit Fd(int fd)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

struct AddrInfo
{
    addrinfo* list = nullptr;
    AddrInfo(const std::string& host, int port, int type)
    {
        addrinfo hints {};
        hints.ai_socktype = type;
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0)
            list = nullptr;
    }
    ~AddrInfo()
    {
        if (list)
            freeaddrinfo(list);
    }
    AddrInfo(const AddrInfo&) = delete;
    AddrInfo& operator=(const AddrInfo&) = delete;
};

// Advances the caller's state in place and returns a mixed copy of it, so repeated calls walk
// through a sequence that depends on the seed alone.
uint64_t splitmix(uint64_t& state)
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

} // namespace

// "1B 45 0D" gives the three bytes 1B, 45 and 0D. A left-over odd digit is dropped, and a pair
// without a hex digit, such as "zz", makes std::stoul throw.
Bytes hexBytes(std::string_view hex)
{
    Bytes out;
    std::string digits;
    for (char c : hex) {
        if (c != ' ')
            digits += c;
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string bytes(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// Decoding ends at the first character outside the alphabet, be it "=" or the ";" after a device
// ID field, so readStatus can pass the whole rest of the string.
Bytes base64Decode(std::string_view text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const size_t v = alphabet.find(c);
        if (v == std::string::npos)
            break;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Bits already written stay in acc; the cast to eight bits drops them. After two
            // characters 12 bits are in: the upper 8 go out and 4 wait for the next character.
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

prnsim::snmp::Message message(uint8_t pdu, const std::string& community, const std::vector<std::string>& oids)
{
    prnsim::snmp::Message m;
    m.community = community;
    m.pdu = pdu;
    // The request ID is the same for each message, and snmpGet does not compare it. Replies are
    // told apart by the socket, which is new for each exchange.
    m.requestId = { 0x01 };
    for (const auto& o : oids)
        m.bindings.push_back({ prnsim::ber::encodeOid(o).value(), prnsim::ber::kNull, {} });
    return m;
}

Bytes request(uint8_t pdu, const std::string& community, const std::vector<std::string>& oids)
{
    return prnsim::snmp::buildMessage(message(pdu, community, oids));
}

Bytes plainData(size_t size, uint64_t seed)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(splitmix(seed));
    if (!out.empty() && out[0] == 'Q')
        out[0] = 'q';
    return out;
}

// The total includes the header and must not be smaller than it, since the subtraction is
// unsigned. The checksum covers the payload alone.
Bytes image(size_t total, uint64_t seed)
{
    Bytes payload = plainData(total - prnsim::kImageHeaderSize, seed);
    const auto header = prnsim::encodeImageHeader({ static_cast<uint32_t>(total), prnsim::crc32(payload) });
    Bytes out(total);
    std::copy(header.begin(), header.end(), out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(header.size()));
    return out;
}

// ------------------------------------------------------------ Prnsim

Prnsim::Prnsim(std::vector<std::string> args)
    : m_dir(m_tmp.path())
{
    const fs::path ready = m_dir / "ready";
    std::vector<std::string> argv;
    argv.reserve(args.size() + 5);
    argv.push_back(testsupport::binDir() + "/prnsim");
    for (auto& a : args)
        argv.push_back(std::move(a));
    for (const std::string& a :
         { std::string("--out"), (m_dir / "out").string(), std::string("--ready-file"), ready.string() })
        argv.push_back(a);
    m_child = std::make_unique<testsupport::ChildProcess>(
        argv, std::vector<std::string> {}, (m_dir / "stdout").string(), (m_dir / "stderr").string());
    // Also ends when the process has died, so a bad start fails at once and not after 10 s. That
    // is why the file is checked again below. Throwing there skips ~Prnsim and its exit check; the
    // members are still destroyed.
    const bool up = testsupport::waitUntil([&] { return fs::exists(ready) || !m_child->running(); }, 10s);
    if (!up || !fs::exists(ready))
        throw std::runtime_error("prnsim did not get ready: " + stderrText());
    std::istringstream in(testsupport::readFile(ready));
    Endpoint e;
    // Four words per socket, separated by white space. The order of the file is kept, and port()
    // takes its first match from it.
    while (in >> e.printer >> e.kind >> e.address >> e.port)
        m_endpoints.push_back(e);
}

Prnsim::~Prnsim()
{
    // A test may have ended the process itself. Then no signal is sent, but the exit status is
    // still checked.
    if (m_child->running())
        kill(m_child->pid(), SIGTERM);
    const auto status = m_child->wait(10s);
    EXPECT_EQ(status, 0) << "prnsim did not end cleanly:\n" << stderrText();
}

int Prnsim::port(const std::string& kind, const std::string& printer, const std::string& address) const
{
    for (const Endpoint& e : m_endpoints) {
        if (e.kind == kind && (printer.empty() || e.printer == printer)
            && (address.empty() || e.address == address))
            return e.port;
    }
    throw std::runtime_error("prnsim has no " + kind + " socket for " + printer + " " + address);
}

std::vector<std::string> Prnsim::logLines(const std::string& printer) const
{
    std::vector<std::string> lines;
    std::istringstream in(testsupport::readFile(outDir() / printer / "received.log"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Returns the first matching line, even one written before the call. A prefix needs its closing
// blank where numbers could run on: "close 1" also matches "close 10".
std::optional<std::string> Prnsim::waitForLog(const std::string& prefix, const std::string& printer,
                                              std::chrono::milliseconds limit) const
{
    std::optional<std::string> found;
    testsupport::waitUntil(
        [&] {
            for (const auto& line : logLines(printer)) {
                if (line.rfind(prefix, 0) == 0) {
                    found = line;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

std::string Prnsim::stderrText() const
{
    return testsupport::readFile(m_dir / "stderr");
}

// ------------------------------------------------------------ clients

std::vector<Bytes> exchange(const std::string& host, int port, const Bytes& datagram,
                            std::chrono::milliseconds wait, bool collectAll)
{
    std::vector<Bytes> replies;
    AddrInfo ai(host, port, SOCK_DGRAM);
    if (!ai.list)
        return replies;
    Fd fd(socket(ai.list->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // A connected UDP socket receives from this one address and port, and a refused port shows up
    // as a recv error that ends the loop.
    if (fd.get() < 0 || connect(fd.get(), ai.list->ai_addr, ai.list->ai_addrlen) != 0)
        return replies;
    if (send(fd.get(), datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(datagram.size()))
        return replies;
    // The deadline is set once, so replies that keep arriving do not prolong the wait.
    const auto end = std::chrono::steady_clock::now() + wait;
    Bytes buf(65536);
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p { fd.get(), POLLIN, 0 };
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        const ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
        if (n < 0)
            break;
        replies.emplace_back(buf.begin(), buf.begin() + n);
        if (!collectAll)
            break;
    }
    return replies;
}

// Takes a datagram from whoever sent it, as replies to a broadcast come from another address than
// the request went to. An empty one counts as none, and bytes beyond 2048 are cut off.
std::optional<Received> receiveFrom(int fd, std::chrono::milliseconds wait)
{
    pollfd p { fd, POLLIN, 0 };
    if (wait.count() <= 0 || poll(&p, 1, static_cast<int>(wait.count())) <= 0)
        return std::nullopt;
    sockaddr_storage from {};
    socklen_t fromLen = sizeof from;
    Bytes buf(2048);
    const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0)
        return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    char text[INET6_ADDRSTRLEN] {};
    inet_ntop(from.ss_family,
              from.ss_family == AF_INET
                  ? static_cast<const void*>(&reinterpret_cast<sockaddr_in&>(from).sin_addr)
                  : static_cast<const void*>(&reinterpret_cast<sockaddr_in6&>(from).sin6_addr),
              text, sizeof text);
    return Received { text, std::move(buf) };
}

std::optional<prnsim::snmp::Message> snmpGet(const std::string& host, int port,
                                             const std::vector<std::string>& oids,
                                             const std::string& community, std::chrono::milliseconds wait)
{
    const auto replies = exchange(host, port, request(prnsim::snmp::kGetRequest, community, oids), wait);
    if (replies.empty())
        return std::nullopt;
    return prnsim::snmp::parseMessage(replies.front());
}

std::optional<std::string> readText(const std::string& host, int port, const std::string& oid)
{
    const auto reply = snmpGet(host, port, { oid });
    // The type tag is not looked at: the caller gets the raw value bytes of the single binding.
    if (!reply || reply->errorStatus != 0 || reply->bindings.size() != 1)
        return std::nullopt;
    return bytes(reply->bindings[0].value);
}

std::optional<Bytes> readStatus(const std::string& host, int port)
{
    const auto id = readText(host, port, "1.3.6.1.4.1.32473.886.300.369.8531.1.1.0");
    if (!id)
        return std::nullopt;
    const size_t sts = id->find("STS:");
    if (sts == std::string::npos)
        return std::nullopt;
    Bytes record = base64Decode(std::string_view(*id).substr(sts + 4));
    // Callers index bytes 9, 74 and 75 without a check and rely on this size.
    if (record.size() != 108)
        return std::nullopt;
    return record;
}

// True means that the kernel took the bytes, not that the printer read them, so tests wait for a
// log line afterwards. Empty data just tries the connection.
bool sendStream(const std::string& host, int port, const Bytes& data)
{
    AddrInfo ai(host, port, SOCK_STREAM);
    if (!ai.list)
        return false;
    Fd fd(socket(ai.list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0 || connect(fd.get(), ai.list->ai_addr, ai.list->ai_addrlen) != 0)
        return false;
    size_t sent = 0;
    while (sent < data.size()) {
        // Without MSG_NOSIGNAL a connection closed by the printer would raise SIGPIPE and end the
        // test program.
        const ssize_t n = send(fd.get(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

testsupport::RunResult netSnmp(const std::string& tool, const std::vector<std::string>& args,
                               const fs::path& persistentDir)
{
    std::vector<std::string> argv { "/usr/bin/" + tool, "-m", "" };
    argv.insert(argv.end(), args.begin(), args.end());
    // Both paths point to the private folder, so the tools do not pick up the host's SNMP
    // configuration or leave state there.
    return testsupport::runProgram(argv, 15s,
                                   { "SNMP_PERSISTENT_DIR=" + persistentDir.string(),
                                     "MIBS=", "SNMPCONFPATH=" + persistentDir.string() });
}

} // namespace simtest
