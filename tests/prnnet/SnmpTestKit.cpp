/*
 * Builds SNMPv1 messages byte by byte and supplies the peers that network tests talk to. The
 * encoders nest: identifiers and values become tagged elements, which makeMessage wraps into a
 * whole datagram for scripted replies and for the readiness probe. A mock agent answers on port
 * 161 from its own thread, while the real daemon runs as a child process on a generated
 * configuration. Callback results gather in one process-wide log behind a mutex, so a test clears
 * it before use and takes the entries afterwards.
 */
#include "SnmpTestKit.h"

#include <arpa/inet.h>
#include <cstddef>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace prnnettest {

// Picks the shortest of three length forms: 5 bytes of content give length 05, 200 give 81 C8, and
// 300 give 82 01 2C. Two length bytes are the most it writes, so content must stay below 65536
// bytes.
Bytes tlv(unsigned char tag, const Bytes& content)
{
    Bytes out { tag };
    const std::size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n <= 0xFF) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Packs the first two arcs into one number, then writes each number in base 128, high group first.
// Fewer than two arcs make at() throw, and an arc that does not start as a number makes stoul
// throw.
Bytes oidBytes(const std::string& dotted)
{
    std::vector<unsigned long> parts;
    std::stringstream in(dotted);
    std::string part;
    while (std::getline(in, part, '.'))
        parts.push_back(std::stoul(part));
    Bytes out;
    auto put = [&out](unsigned long v) {
        Bytes groups;
        // A do loop, so that arc 0 still yields one byte. For 32473 the groups are 01 7D 59.
        do {
            groups.insert(groups.begin(), static_cast<unsigned char>(v & 0x7F));
            v >>= 7;
        } while (v);
        // Every group but the last gets the continuation bit, turning 01 7D 59 into 81 FD 59.
        for (std::size_t i = 0; i + 1 < groups.size(); ++i)
            groups[i] |= 0x80;
        out.insert(out.end(), groups.begin(), groups.end());
    };
    // For 1.3 this is 43, the familiar leading byte 2B.
    put(parts.at(0) * 40 + parts.at(1));
    for (std::size_t i = 2; i < parts.size(); ++i)
        put(parts[i]);
    return out;
}

Bytes textBytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Works from the inside out, because each length is known only once its content is complete.
// Request ID and error index are fixed at 0, so a script that must echo an ID has to build or
// patch its bytes itself. An empty value gives a zero-length element, as a null needs.
Bytes makeMessage(const std::string& community, unsigned char errorStatus,
                  const std::vector<Binding>& bindings, unsigned char pduTag)
{
    Bytes list;
    for (const Binding& b : bindings) {
        Bytes binding = tlv(0x06, oidBytes(b.oid));
        const Bytes value = tlv(b.tag, b.value);
        binding.insert(binding.end(), value.begin(), value.end());
        const Bytes wrapped = tlv(0x30, binding);
        list.insert(list.end(), wrapped.begin(), wrapped.end());
    }
    // Three one-byte integers: request ID, error status, error index. An errorStatus above 127
    // would read back as negative.
    Bytes pdu = { 0x02, 0x01, 0x00, 0x02, 0x01, errorStatus, 0x02, 0x01, 0x00 };
    const Bytes wrappedList = tlv(0x30, list);
    pdu.insert(pdu.end(), wrappedList.begin(), wrappedList.end());
    // Version field 0 means SNMPv1.
    Bytes message = { 0x02, 0x01, 0x00 };
    const Bytes c = tlv(0x04, textBytes(community));
    message.insert(message.end(), c.begin(), c.end());
    const Bytes p = tlv(pduTag, pdu);
    message.insert(message.end(), p.begin(), p.end());
    return tlv(0x30, message);
}

std::string base64(const Bytes& data)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out.push_back(alphabet[(v >> s) & 0x3F]);
    }
    // One byte left over gives two characters and two equals signs; two bytes give three and one.
    // With none left, i equals the size and neither branch runs.
    if (i + 1 == data.size()) {
        const unsigned v = data[i] << 16;
        out += { alphabet[(v >> 18) & 0x3F], alphabet[(v >> 12) & 0x3F], '=', '=' };
    } else if (i + 2 == data.size()) {
        const unsigned v = (data[i] << 16) | (data[i + 1] << 8);
        out += { alphabet[(v >> 18) & 0x3F], alphabet[(v >> 12) & 0x3F], alphabet[(v >> 6) & 0x3F], '=' };
    }
    return out;
}

// Because 37 is odd, the pattern i * 37 + 11 modulo 256 does not repeat within 256 bytes, so a
// field read from a shifted offset shows up. It starts 11, 48, 85. The three fixed bytes are set
// after the fill, which would otherwise overwrite them.
Bytes sampleStatusRecord()
{
    Bytes record(sizeof(PRINTER_STATUS));
    for (std::size_t i = 0; i < record.size(); ++i)
        record[i] = static_cast<unsigned char>(i * 37 + 11);
    record[9] = 0x0A;
    record[74] = 1;
    record[75] = 31;
    return record;
}

PRINTER_STATUS toStatus(const Bytes& record)
{
    PRINTER_STATUS status {};
    // Copies the bytes instead of casting the pointer, which avoids alignment trouble. The record
    // must hold at least sizeof status bytes.
    std::memcpy(&status, record.data(), sizeof status);
    return status;
}

std::string sampleDeviceId()
{
    return "MFG:Acme;MDL:Laser 5;STS:" + base64(sampleStatusRecord()) + ";";
}

// ---- BindingLog ---------------------------------------------------------------

namespace {
// The callback is a plain function without a context pointer, so its results need global storage;
// the mutex guards g_log in each function that touches it.
std::mutex g_logMutex;
std::vector<SeenBinding> g_log;

int logBinding(const unsigned char* oid, int oidLen, unsigned char tag, const unsigned char* value,
               int valueLen)
{
    const std::lock_guard lock(g_logMutex);
    // Copies both ranges, so an entry does not depend on the caller's buffers after the call.
    g_log.push_back(SeenBinding { Bytes(oid, oid + oidLen), tag, Bytes(value, value + valueLen) });
    return 0;
}
} // namespace

SNMP_VARBIND_CALLBACK BindingLog::callback()
{
    return &logBinding;
}

void BindingLog::clear()
{
    const std::lock_guard lock(g_logMutex);
    g_log.clear();
}

std::vector<SeenBinding> BindingLog::take()
{
    const std::lock_guard lock(g_logMutex);
    // Fetches and empties under one lock, so no binding logged in between is lost or returned
    // twice.
    return std::exchange(g_log, {});
}

bool bringUpLoopback()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req {};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    // Adds the bit to the flags just read, so the others are written back unchanged. If the read
    // failed, ok keeps the next ioctl from running.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Forks first because unshare moves the calling process: only the child loses the real network.
// The exit status carries just 8 bits, so body should return small values other than kNoNamespace.
// Assertion failures recorded in body stay in the child.
int runInLoopbackOnlyNamespace(const std::function<int()>& body)
{
    const pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0 || !bringUpLoopback())
            _exit(kNoNamespace);
        // Uses _exit so that the child neither runs the parent's exit handlers nor flushes its
        // copied output buffers.
        _exit(body());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// ---- Port161Lock ---------------------------------------------------------------

Port161Lock::Port161Lock()
{
    // An abstract socket name is private to the network namespace and goes
    // away with its holder, so no lock file is left behind.
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un name {};
    name.sun_family = AF_UNIX;
    static const char kName[] = "\0prnflash-tests-port-161";
    std::memcpy(name.sun_path, kName, sizeof kName - 1);
    // In an abstract name each byte counts, so the length covers the leading NUL and the text but
    // not the literal's closing NUL.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + sizeof kName - 1);
    // Bind fails while another socket holds the name, so it is retried for up to 240 seconds.
    // Owning the name is the lock; nobody listens or connects.
    testsupport::waitUntil([&] { return bind(m_fd, reinterpret_cast<sockaddr*>(&name), length) == 0; },
                           std::chrono::seconds(240));
}

Port161Lock::~Port161Lock()
{
    if (m_fd >= 0)
        close(m_fd); // releases the lock
}

// ---- MockAgent ----------------------------------------------------------------

namespace {

// Tries the text as IPv4, then as IPv6, and returns -1 for anything else, host names included.
// Port 0 lets the kernel choose a port.
int boundSocket(const std::string& address, int port)
{
    sockaddr_storage ss {};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
    } else {
        return -1;
    }
    const int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The thread starts only when both sockets are bound. Port 161 is below 1024, so binding it
// normally needs privilege.
MockAgent::MockAgent(const std::string& address, Script script)
    : m_script(std::move(script))
{
    m_fd = boundSocket(address, 161);
    m_otherFd = boundSocket(address, 0);
    if (m_fd >= 0 && m_otherFd >= 0)
        m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
}

MockAgent::~MockAgent()
{
    // The thread uses both descriptors, so it must be joined before they are closed. It sees the
    // stop request after at most one 20 ms poll, plus any script still running.
    if (m_thread.joinable()) {
        m_thread.request_stop();
        m_thread.join();
    }
    if (m_fd >= 0)
        close(m_fd);
    if (m_otherFd >= 0)
        close(m_otherFd);
}

std::vector<Incoming> MockAgent::received()
{
    const std::lock_guard lock(m_mutex);
    return m_received;
}

void MockAgent::run(std::stop_token stop)
{
    while (!stop.stop_requested()) {
        pollfd p { m_fd, POLLIN, 0 };
        if (poll(&p, 1, 20) <= 0)
            continue;
        Bytes buf(65536);
        sockaddr_storage from {};
        socklen_t fromLen = sizeof from;
        const ssize_t n
            = recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0)
            continue;
        buf.resize(static_cast<std::size_t>(n));
        {
            // Records the request before the reply goes out, so a test that has the reply also
            // finds the request in received(). The lock ends before the script runs on this
            // thread.
            const std::lock_guard lock(m_mutex);
            m_received.push_back(Incoming { buf, m_clock.ms() });
        }
        for (const Outgoing& out : m_script(buf)) {
            sendto(out.fromOtherPort ? m_otherFd : m_fd, out.bytes.data(), out.bytes.size(), 0,
                   reinterpret_cast<sockaddr*>(&from), fromLen);
        }
    }
}

MockAgent::Script MockAgent::silent()
{
    return [](const Bytes&) { return std::vector<Outgoing> {}; };
}

MockAgent::Script MockAgent::reply(Bytes bytes)
{
    // Captures by value, since the script outlives this call.
    return [bytes](const Bytes&) { return std::vector<Outgoing> { Outgoing { bytes, false } }; };
}

MockAgent::Script MockAgent::replies(std::vector<Outgoing> out)
{
    return [out](const Bytes&) { return out; };
}

// ---- Snmpd ----------------------------------------------------------------------

namespace {

// A GetRequest for sysName.0 in bytes of our own, so readiness does not
// depend on the library under test.
bool agentAnswers()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in agent {};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(161);
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const Bytes request = makeMessage("public", 0, { { "1.3.6.1.2.1.1.5.0", 0x05, {} } }, 0xA0);
    bool answered = false;
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&agent), sizeof agent)
        > 0) {
        pollfd p { fd, POLLIN, 0 };
        // Any datagram counts as an answer; its content is not read. Otherwise the probe gives up
        // after 200 ms.
        answered = poll(&p, 1, 200) == 1;
    }
    close(fd);
    return answered;
}

} // namespace

Snmpd::Snmpd()
{
    const std::string dir = m_dir.path().string();
    std::filesystem::create_directory(m_dir / "persist");
    std::ostringstream conf;
    conf << "[snmp] persistentDir " << dir << "/persist\n"
         << "agentaddress udp:127.0.0.1:161,udp6:[::1]:161,udp6:[fd77::1]:161\n"
         << "rocommunity public default\n"
         << "rocommunity6 public default\n"
         << "rwcommunity private default\n"
         << "rwcommunity6 private default\n"
         << "sysName " << SnmpdValues::kSysName << "\n"
         << "override ." << kDeviceIdOid << " octet_str \"" << sampleDeviceId() << "\"\n"
         << "override ." << kPortOid << " integer " << SnmpdValues::kRawPort << "\n"
         << "override -rw ." << SnmpdValues::kWritableOid << " integer 0\n";
    testsupport::writeFile(m_dir / "snmpd.conf", conf.str());
    const std::string log = (m_dir / "snmpd.log").string();
    // Option -f keeps snmpd in the foreground, so the child handle refers to the daemon itself. -C
    // with -c limits it to this configuration, and the empty MIB lists are why the objects are
    // given as numbers.
    m_process = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string> { "/usr/sbin/snmpd", "-f", "-C", "-c", (m_dir / "snmpd.conf").string(),
                                   "-Lf", log, "-m", "", "-p", (m_dir / "snmpd.pid").string() },
        std::vector<std::string> { "SNMP_PERSISTENT_DIR=" + dir + "/persist", "MIBS=" });
    // The wait also ends early when the process dies, so running() is asked again to tell that
    // from an answer.
    if (!testsupport::waitUntil([&] { return !m_process->running() || agentAnswers(); },
                                std::chrono::milliseconds(10000))
        || !m_process->running())
        m_error = "snmpd did not answer; log:\n" + testsupport::readFile(log);
}

Snmpd::~Snmpd()
{
    // Drops the process before the directory that holds its configuration, log and persistent
    // data.
    m_process.reset();
}

} // namespace prnnettest
