#include "platform/LoginInhibitor.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <platform/TextScan.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxLine = 512; // a handshake line is far shorter
constexpr std::size_t kMaxMessage = std::size_t { 64 } * 1024; // the replies waited for are tiny
constexpr std::size_t kMaxFdsPerRead = 16;
constexpr std::size_t kFixedHeader = 16;

// The bus protocol's message types and the header fields read or written here.
constexpr uint8_t kMethodCall = 1;
constexpr uint8_t kMethodReturn = 2;
constexpr uint8_t kErrorReply = 3;
constexpr uint8_t kFieldPath = 1;
constexpr uint8_t kFieldInterface = 2;
constexpr uint8_t kFieldMember = 3;
constexpr uint8_t kFieldErrorName = 4;
constexpr uint8_t kFieldReplySerial = 5;
constexpr uint8_t kFieldDestination = 6;
constexpr uint8_t kFieldSignature = 8;
constexpr uint8_t kFieldUnixFds = 9;

constexpr uint32_t kHelloSerial = 1;
constexpr uint32_t kInhibitSerial = 2;

constexpr std::size_t align(std::size_t n, std::size_t to)
{
    return (n + to - 1) / to * to;
}

// A bus address value with its %XX escapes resolved; false for a broken escape.
bool unescape(std::string_view value, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '%') {
            out += value[i];
            continue;
        }
        if (i + 2 >= value.size())
            return false;
        const int high = textscan::hexDigit(value[i + 1]);
        const int low = textscan::hexDigit(value[i + 2]);
        if (high < 0 || low < 0)
            return false;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

// The socket of a "unix:path=..." or "unix:abstract=..." address (the first
// of several), or false for any other transport.
bool unixSocketOf(std::string_view address, sockaddr_un& out, socklen_t& length)
{
    const std::string_view first = address.substr(0, address.find(';'));
    if (!first.starts_with("unix:"))
        return false;
    std::string_view rest = first.substr(5);
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view pair = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view key = pair.substr(0, equals);
        const bool abstract = key == "abstract";
        std::string value;
        if ((key != "path" && !abstract) || !unescape(pair.substr(equals + 1), value) || value.empty()
            || value.size() + 1 > sizeof(out.sun_path))
            continue;
        out = {};
        out.sun_family = AF_UNIX;
        const std::size_t offset = abstract ? 1 : 0; // an abstract name starts with a zero byte
        std::memcpy(out.sun_path + offset, value.data(), value.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + value.size()
                                        + (abstract ? 0 : 1));
        return true;
    }
    return false;
}

// Builds a little-endian message; alignment counts from the message's start.
class WireWriter
{
public:
    const std::string& bytes() const { return m_out; }
    std::size_t size() const { return m_out.size(); }
    void pad(std::size_t to) { m_out.resize(align(m_out.size(), to), '\0'); }
    void byte(uint8_t v) { m_out += static_cast<char>(v); }
    void u32(uint32_t v)
    {
        pad(4);
        for (int shift = 0; shift < 32; shift += 8)
            byte(static_cast<uint8_t>(v >> shift));
    }
    void u32At(std::size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            m_out[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    }
    void string(std::string_view s)
    {
        u32(static_cast<uint32_t>(s.size()));
        m_out += s;
        byte(0);
    }
    void signature(std::string_view s)
    {
        byte(static_cast<uint8_t>(s.size()));
        m_out += s;
        byte(0);
    }
    void append(const std::string& raw) { m_out += raw; }

private:
    std::string m_out;
};

struct Call
{
    uint32_t serial = 0;
    std::string_view destination;
    std::string_view path;
    std::string_view interface;
    std::string_view member;
    std::vector<std::string_view> stringArgs; // the body: strings only
};

std::string methodCall(const Call& call)
{
    WireWriter body; // the body starts 8-aligned, so its own alignment is the message's
    std::string signature;
    for (const std::string_view arg : call.stringArgs) {
        body.string(arg);
        signature += 's';
    }
    WireWriter m;
    m.byte('l');
    m.byte(kMethodCall);
    m.byte(0); // flags: a reply is wanted
    m.byte(1); // protocol version
    m.u32(static_cast<uint32_t>(body.size()));
    m.u32(call.serial);
    const std::size_t fieldsLengthAt = m.size();
    m.u32(0);
    const auto field = [&m](uint8_t code, char type, std::string_view value) {
        m.pad(8);
        m.byte(code);
        m.signature(std::string_view(&type, 1));
        if (type == 'g')
            m.signature(value);
        else
            m.string(value);
    };
    field(kFieldPath, 'o', call.path);
    field(kFieldInterface, 's', call.interface);
    field(kFieldMember, 's', call.member);
    field(kFieldDestination, 's', call.destination);
    if (!signature.empty())
        field(kFieldSignature, 'g', signature);
    m.u32At(fieldsLengthAt, static_cast<uint32_t>(m.size() - kFixedHeader));
    m.pad(8);
    m.append(body.bytes());
    return m.bytes();
}

// Bounds-checked reading of one received message; every fetch fails rather
// than read past the end. Positions count from the message's start.
class WireReader
{
public:
    WireReader(std::string_view data, bool little)
        : m_data(data)
        , m_little(little)
    {
    }
    std::size_t pos() const { return m_pos; }
    bool seek(std::size_t to)
    {
        if (to > m_data.size())
            return false;
        m_pos = to;
        return true;
    }
    bool pad(std::size_t to) { return seek(align(m_pos, to)); }
    bool skip(std::size_t n) { return n <= m_data.size() - m_pos && seek(m_pos + n); }
    bool byte(uint8_t& v)
    {
        if (m_pos >= m_data.size())
            return false;
        v = static_cast<uint8_t>(m_data[m_pos++]);
        return true;
    }
    bool u32(uint32_t& v)
    {
        if (!pad(4) || m_data.size() - m_pos < 4)
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const auto b = static_cast<uint8_t>(m_data[m_pos + static_cast<std::size_t>(i)]);
            v |= static_cast<uint32_t>(b) << (m_little ? 8 * i : 8 * (3 - i));
        }
        m_pos += 4;
        return true;
    }
    bool text(std::size_t length, std::string& out)
    {
        if (m_data.size() - m_pos < length + 1 || m_data[m_pos + length] != '\0')
            return false;
        out.assign(m_data.substr(m_pos, length));
        m_pos += length + 1;
        return true;
    }
    bool string(std::string& out)
    {
        uint32_t length = 0;
        return u32(length) && text(length, out);
    }
    bool signature(std::string& out)
    {
        uint8_t length = 0;
        return byte(length) && text(length, out);
    }
    // Passes over a value of a basic type; false for a container.
    bool skipValue(char type)
    {
        std::string ignored;
        switch (type) {
        case 'y':
            return skip(1);
        case 'n':
        case 'q':
            return pad(2) && skip(2);
        case 'b':
        case 'i':
        case 'u':
        case 'h':
            return pad(4) && skip(4);
        case 'x':
        case 't':
        case 'd':
            return pad(8) && skip(8);
        case 's':
        case 'o':
            return string(ignored);
        case 'g':
            return signature(ignored);
        default:
            return false;
        }
    }

private:
    std::string_view m_data;
    bool m_little;
    std::size_t m_pos = 0;
};

struct Message
{
    uint8_t type = 0;
    uint32_t replySerial = 0;
    uint32_t fdCount = 0;
    std::string signature;
    std::string errorName;
    std::string body;
    bool little = true;
    std::vector<UniqueFd> fds;
};

enum class Framing { Complete, Partial, Broken };

// Whether `data` starts with a whole message, and how long it is.
Framing frame(std::string_view data, std::size_t& length)
{
    if (data.size() < kFixedHeader)
        return Framing::Partial;
    if ((data[0] != 'l' && data[0] != 'B') || data[3] != 1)
        return Framing::Broken;
    WireReader r(data.substr(0, kFixedHeader), data[0] == 'l');
    uint32_t bodyLength = 0;
    uint32_t serial = 0;
    uint32_t fieldsLength = 0;
    if (!r.seek(4) || !r.u32(bodyLength) || !r.u32(serial) || !r.u32(fieldsLength))
        return Framing::Broken;
    if (bodyLength > kMaxMessage || fieldsLength > kMaxMessage)
        return Framing::Broken;
    length = align(kFixedHeader + fieldsLength, 8) + bodyLength;
    if (length > kMaxMessage)
        return Framing::Broken;
    return data.size() >= length ? Framing::Complete : Framing::Partial;
}

// The header fields of a whole message (as frame() measured it).
bool parse(std::string_view whole, Message& m)
{
    m.little = whole[0] == 'l';
    m.type = static_cast<uint8_t>(whole[1]);
    WireReader r(whole, m.little);
    uint32_t fieldsLength = 0;
    if (!r.seek(12) || !r.u32(fieldsLength))
        return false;
    const std::size_t fieldsEnd = kFixedHeader + fieldsLength;
    while (r.pos() < fieldsEnd) {
        uint8_t code = 0;
        std::string type;
        if (!r.pad(8) || !r.byte(code) || !r.signature(type) || type.size() != 1)
            return false;
        bool ok = false;
        if (code == kFieldReplySerial && type == "u")
            ok = r.u32(m.replySerial);
        else if (code == kFieldUnixFds && type == "u")
            ok = r.u32(m.fdCount);
        else if (code == kFieldSignature && type == "g")
            ok = r.signature(m.signature);
        else if (code == kFieldErrorName && type == "s")
            ok = r.string(m.errorName);
        else
            ok = r.skipValue(type[0]);
        if (!ok)
            return false;
    }
    if (r.pos() != fieldsEnd)
        return false;
    m.body.assign(whole.substr(align(fieldsEnd, 8)));
    return true;
}

// One connection to the bus, every wait bounded by the request's deadline.
class BusConnection
{
public:
    BusConnection(UniqueFd fd, int timeoutMs)
        : m_fd(std::move(fd))
        , m_timeoutMs(timeoutMs)
        , m_deadline(Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs))
    {
    }

    UniqueFd inhibit(const InhibitorRequest& request);
    const std::string& problem() const { return m_problem; }

private:
    bool fail(const std::string& why)
    {
        m_problem = why + " (" + m_step + ")";
        return false;
    }
    bool waitFor(short events);
    bool sendAll(std::string_view bytes);
    bool receive();
    bool readLine(std::string& line);
    bool readMessage(Message& m);

    UniqueFd m_fd;
    int m_timeoutMs;
    Clock::time_point m_deadline;
    std::string m_in;
    std::deque<UniqueFd> m_fds; // received with the bytes in m_in, in order
    std::string m_step;
    std::string m_problem;
};

bool BusConnection::waitFor(short events)
{
    for (;;) {
        const auto left
            = std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - Clock::now()).count();
        if (left <= 0)
            return fail("no answer from the bus within " + std::to_string(m_timeoutMs) + " ms");
        pollfd p { m_fd.get(), events, 0 };
        const int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0)
            return true;
        if (r < 0 && errno != EINTR)
            return fail(std::string("the bus connection failed: ") + std::strerror(errno));
    }
}

bool BusConnection::sendAll(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(m_fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return fail("the bus does not take our request");
        if (!waitFor(POLLOUT))
            return false;
    }
    return true;
}

// Appends what the bus sent (and the descriptors that came with it).
bool BusConnection::receive()
{
    if (!waitFor(POLLIN))
        return false;
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)];
    iovec iov { buf, sizeof(buf) };
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(m_fd.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR
            ? true
            : fail(std::string("the bus connection failed: ") + std::strerror(errno));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            m_fds.emplace_back(fd);
        }
    }
    if (msg.msg_flags & MSG_CTRUNC)
        return fail("the bus sent more descriptors than expected");
    if (n == 0)
        return fail("the bus closed the connection");
    m_in.append(buf, static_cast<std::size_t>(n));
    return true;
}

bool BusConnection::readLine(std::string& line)
{
    for (;;) {
        if (const std::size_t end = m_in.find("\r\n"); end != std::string::npos) {
            line = m_in.substr(0, end);
            m_in.erase(0, end + 2);
            return true;
        }
        if (m_in.size() > kMaxLine)
            return fail("the bus speaks another protocol");
        if (!receive())
            return false;
    }
}

bool BusConnection::readMessage(Message& m)
{
    for (;;) {
        std::size_t length = 0;
        switch (frame(m_in, length)) {
        case Framing::Broken:
            return fail("the bus sent a malformed message");
        case Framing::Partial:
            if (!receive())
                return false;
            continue;
        case Framing::Complete:
            break;
        }
        m = Message();
        if (!parse(std::string_view(m_in).substr(0, length), m))
            return fail("the bus sent a malformed message");
        m_in.erase(0, length);
        if (m.fdCount > m_fds.size())
            return fail("a message came without its descriptors");
        for (uint32_t i = 0; i < m.fdCount; ++i) {
            m.fds.push_back(std::move(m_fds.front()));
            m_fds.pop_front();
        }
        return true;
    }
}

UniqueFd BusConnection::inhibit(const InhibitorRequest& request)
{
    // EXTERNAL authentication: our user id in decimal, each digit sent as two
    // hexadecimal digits; the leading zero byte is the protocol's.
    m_step = "authentication";
    static const char kHex[] = "0123456789abcdef";
    std::string auth(1, '\0');
    auth += "AUTH EXTERNAL ";
    for (const char c : std::to_string(::getuid())) {
        auth += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
        auth += kHex[static_cast<unsigned char>(c) & 0xF];
    }
    auth += "\r\n";
    std::string line;
    if (!sendAll(auth) || !readLine(line))
        return {};
    if (!line.starts_with("OK ")) {
        fail("the bus refuses us");
        return {};
    }
    // The answer to Inhibit is a descriptor: without passing them there is none.
    m_step = "descriptor passing";
    if (!sendAll("NEGOTIATE_UNIX_FD\r\n") || !readLine(line))
        return {};
    if (line != "AGREE_UNIX_FD") {
        fail("the bus cannot pass descriptors");
        return {};
    }
    // Hello (which the bus wants first) and Inhibit go out together; only
    // Inhibit's reply is waited for.
    m_step = "Hello and Inhibit";
    const std::string hello = methodCall({ kHelloSerial,
                                           "org.freedesktop.DBus",
                                           "/org/freedesktop/DBus",
                                           "org.freedesktop.DBus",
                                           "Hello",
                                           {} });
    const std::string inhibit = methodCall({ kInhibitSerial,
                                             "org.freedesktop.login1",
                                             "/org/freedesktop/login1",
                                             "org.freedesktop.login1.Manager",
                                             "Inhibit",
                                             { request.what, request.who, request.why, request.mode } });
    if (!sendAll("BEGIN\r\n" + hello + inhibit))
        return {};
    for (;;) {
        Message m;
        if (!readMessage(m))
            return {};
        const bool reply = m.type == kMethodReturn || m.type == kErrorReply;
        if (!reply || (m.replySerial != kHelloSerial && m.replySerial != kInhibitSerial))
            continue; // a signal such as NameAcquired
        if (m.type == kErrorReply) {
            std::string text;
            WireReader body(m.body, m.little);
            if (m.signature.starts_with('s') && body.string(text) && !text.empty())
                fail(m.errorName + ": " + text);
            else
                fail(m.errorName.empty() ? std::string("the bus refuses the call") : m.errorName);
            return {};
        }
        if (m.replySerial == kHelloSerial)
            continue;
        // Inhibit answers with the index of the descriptor among the message's.
        WireReader body(m.body, m.little);
        uint32_t index = 0;
        if (m.signature != "h" || !body.u32(index) || index >= m.fds.size()) {
            fail("no descriptor in the reply");
            return {};
        }
        return std::move(m.fds[index]);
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
    LoginInhibitor result;
    if (busAddress.empty()) {
        result.m_problem = "no bus";
        return result;
    }
    sockaddr_un addr {};
    socklen_t length = 0;
    if (!unixSocketOf(busAddress, addr, length)) {
        result.m_problem = "not a local socket address: " + busAddress;
        return result;
    }
    // A local stream socket connects at once or not at all.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
        result.m_problem = "no bus at " + busAddress;
        return result;
    }
    BusConnection bus(std::move(fd), timeoutMs);
    result.m_fd = bus.inhibit(request);
    if (!result.m_fd)
        result.m_problem = bus.problem();
    return result;
}

} // namespace platform
