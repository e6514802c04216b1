#include "Discovery.h"

#include "SnmpCodec.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <string_view>

namespace prnnet {

const char* const kOidSysObjectId = "1.3.6.1.2.1.1.2.0";
const char* const kOidSysName = "1.3.6.1.2.1.1.5.0";
const char* const kOidEnterprise1 = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.1.0";
const char* const kOidEnterprise2 = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.3.0";
const char* const kOidDeviceId = "1.3.6.1.4.1.32473.886.300.369.8531.1.1.0";

namespace {

constexpr unsigned char kTagOctetString = 0x04;
constexpr unsigned char kTagOid = 0x06;

// A reply's burst per socket: every agent of a full table answering each send,
// at the kernel's cost per small datagram, within sane limits.
constexpr int kQueueBytesPerReply = 2304;
constexpr int kMinQueue = 256 * 1024;
constexpr int kMaxQueue = 8 * 1024 * 1024;

// Lookups that outlived their call, and the library's tables, live from load
// to unload; the destructor joins every thread left.
DiscoveryState g_discovery;

thread_local bool t_inDiscovery = false;

struct EncodedOid
{
    std::array<unsigned char, kMaxEncodedOid> bytes {};
    int length = 0;
};

EncodedOid encoded(const char* text)
{
    EncodedOid e;
    e.length = encodeOid(text, e.bytes.data());
    return e;
}

bool sameOid(const unsigned char* oid, int oidLen, const EncodedOid& e)
{
    return e.length > 0 && oidLen == e.length
        && std::memcmp(oid, e.bytes.data(), static_cast<std::size_t>(oidLen)) == 0;
}

// A value as text, cut to fit the field.
void takeText(char* field, std::size_t size, const unsigned char* value, int valueLen)
{
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(valueLen), size - 1);
    if (n > 0)
        std::memcpy(field, value, n);
    field[n] = '\0';
}

bool isFe80One(const in6_addr& a)
{
    static const unsigned char fe80one[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
    return std::memcmp(a.s6_addr, fe80one, sizeof fe80one) == 0;
}

void storeTexts(char* text1, std::size_t size1, char* text2, std::size_t size2, const AgentFields& fields)
{
    if (fields.text1)
        copyText(text1, size1, fields.text1);
    if (fields.text2)
        copyText(text2, size2, fields.text2);
}

template<class Entry> void storeFields(Entry& e, MemberTexts kind, const AgentFields& fields)
{
    if (fields.name)
        copyText(e.name, fields.name);
    if (kind == MemberTexts::Enterprise)
        storeTexts(e.texts.ex1.firmware, sizeof e.texts.ex1.firmware, e.texts.ex1.variant,
                   sizeof e.texts.ex1.variant, fields);
    else if (kind == MemberTexts::DeviceId)
        storeTexts(e.texts.ex2.manufacturer, sizeof e.texts.ex2.manufacturer, e.texts.ex2.model,
                   sizeof e.texts.ex2.model, fields);
}

} // namespace

DiscoveryState& discoveryState()
{
    return g_discovery;
}

// ---- sysObjectID list ----------------------------------------------------------

bool SysOidList::matches(const unsigned char* value, std::size_t len) const
{
    for (int i = 0; i < count; ++i) {
        if (length[i] < 0 || static_cast<std::size_t>(length[i]) != len)
            continue;
        if (len == 0 || std::memcmp(slot[i].data(), value, len) == 0)
            return true;
    }
    return false;
}

namespace {
void encodeInto(SysOidList& list, const char* text)
{
    const EncodedOid e = encoded(text);
    const int i = list.count++;
    if (e.length > kSysOidSlot) {
        list.length[i] = -1;
        return;
    }
    list.length[i] = e.length > 0 ? e.length : 0;
    if (e.length > 0)
        std::memcpy(list.slot[i].data(), e.bytes.data(), static_cast<std::size_t>(e.length));
}
} // namespace

SysOidList encodeSysOidList(const char* list)
{
    SysOidList out;
    if (!list)
        return out;
    for (const char* text = list; *text && out.count < kMaxSysOids; text += std::strlen(text) + 1)
        encodeInto(out, text);
    return out;
}

SysOidList encodeOneSysOid(const char* text)
{
    SysOidList out;
    if (!text)
        return out;
    const EncodedOid e = encoded(text);
    if (e.length <= 0 || e.length > kSysOidSlot)
        return out;
    encodeInto(out, text);
    return out;
}

void copyText(char* field, std::size_t size, const char* text)
{
    if (size == 0)
        return;
    const std::size_t n = text ? strnlen(text, size - 1) : 0;
    if (n > 0)
        std::memcpy(field, text, n);
    field[n] = '\0';
}

// ---- local addresses ------------------------------------------------------------

std::vector<LocalIpv4> localIpv4Addresses()
{
    std::vector<LocalIpv4> out;
    const IfAddrsList list = interfaceAddresses();
    std::vector<in_addr> all;
    for (const ifaddrs* ifa = list.get(); ifa; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_INET)
            all.push_back(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr);
    }
    std::sort(all.begin(), all.end(),
              [](const in_addr& a, const in_addr& b) { return ntohl(a.s_addr) < ntohl(b.s_addr); });
    if (all.size() > kMaxLocalAddresses)
        all.resize(kMaxLocalAddresses);
    for (const in_addr& a : all) {
        if (ntohl(a.s_addr) == INADDR_LOOPBACK)
            continue;
        LocalIpv4 l;
        l.address = a;
        inet_ntop(AF_INET, &a, l.text, sizeof l.text);
        out.push_back(l);
    }
    return out;
}

std::optional<std::vector<LocalIpv6>> localIpv6Addresses()
{
    const IfAddrsList list = interfaceAddresses();
    if (!list)
        return std::nullopt;
    std::vector<LocalIpv6> out;
    for (const ifaddrs* ifa = list.get(); ifa && out.size() < kMaxLocalAddresses; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET6)
            continue;
        LocalIpv6 l;
        std::memcpy(&l.address, ifa->ifa_addr, sizeof l.address);
        if (IN6_IS_ADDR_LOOPBACK(&l.address.sin6_addr) || isFe80One(l.address.sin6_addr)
            || IN6_IS_ADDR_MULTICAST(&l.address.sin6_addr))
            continue;
        l.interfaceIndex = if_nametoindex(ifa->ifa_name);
        if (IN6_IS_ADDR_LINKLOCAL(&l.address.sin6_addr) && l.address.sin6_scope_id == 0)
            l.address.sin6_scope_id = l.interfaceIndex;
        l.address.sin6_port = 0;
        out.push_back(l);
    }
    return out;
}

UniqueFd discoverySocket(int family, int sendCount)
{
    UniqueFd fd(socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fd;
    const long want = static_cast<long>(kMaxAgents) * std::max(sendCount, 1) * kQueueBytesPerReply;
    const int bytes = static_cast<int>(std::clamp<long>(want, kMinQueue, kMaxQueue));
    // The forced size passes the system's cap where we may; else the capped one.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return fd;
}

// ---- agent tables -----------------------------------------------------------------

AgentTableV4::AgentTableV4()
    : m_entries {}
{
}

void AgentTableV4::clear()
{
    const std::lock_guard guard(m_lock);
    m_entries = {};
}

bool AgentTableV4::addOrUpdate(const char* address, MemberTexts kind, const AgentFields& fields)
{
    const std::lock_guard guard(m_lock);
    for (AGENT_INFO& e : m_entries) {
        if (!e.inUse) {
            e = AGENT_INFO {};
            e.inUse = 1;
            copyText(e.address, address);
            storeFields(e, kind, fields);
            return true;
        }
        if (std::strncmp(e.address, address, sizeof e.address) == 0) {
            storeFields(e, kind, fields);
            return true;
        }
    }
    return false;
}

AgentTableV6::AgentTableV6()
    : m_entries {}
{
}

void AgentTableV6::clear()
{
    const std::lock_guard guard(m_lock);
    m_entries = {};
}

bool AgentTableV6::addOrUpdate(const in6_addr& address, int scope, MemberTexts kind,
                               const AgentFields& fields, bool onlyAdd)
{
    const std::lock_guard guard(m_lock);
    for (AGENT_INFO_V6& e : m_entries) {
        if (!e.inUse) {
            e = AGENT_INFO_V6 {};
            e.inUse = 1;
            std::memcpy(e.address, address.s6_addr, sizeof e.address);
            e.scope = scope;
            storeFields(e, kind, fields);
            return true;
        }
        if (std::memcmp(e.address, address.s6_addr, sizeof e.address) == 0) {
            if (!onlyAdd)
                storeFields(e, kind, fields);
            return true;
        }
    }
    return false;
}

AGENT_INFO_V6* AgentTableV6::find(const in6_addr& address)
{
    const std::lock_guard guard(m_lock);
    for (AGENT_INFO_V6& e : m_entries) {
        if (!e.inUse)
            return nullptr;
        if (std::memcmp(e.address, address.s6_addr, sizeof e.address) == 0)
            return &e;
    }
    return nullptr;
}

bool AgentTableV6::empty()
{
    const std::lock_guard guard(m_lock);
    return !m_entries[0].inUse;
}

// ---- classic requests -------------------------------------------------------------

void buildClassicRequests(const char* community, ClassicRequests& out)
{
    const std::string fallback = defaultCommunity();
    const char* used = (community && *community) ? community : fallback.c_str();
    const char* const sysOid[] = { kOidSysObjectId };
    const char* const sysName[] = { kOidSysName };
    // Up to 95 bytes of community this is the classic one-byte-length form.
    const int a = buildRequest(1, sysOid, nullptr, used, out.sysOid.data());
    const int b = buildRequest(1, sysName, nullptr, used, out.sysName.data());
    out.sysOidLength = (a > 0 && b > 0) ? a : 0;
    out.sysNameLength = (a > 0 && b > 0) ? b : 0;
}

// ---- threads left behind -----------------------------------------------------------

LeftThreads::~LeftThreads()
{
    const std::lock_guard guard(m_lock);
    for (Left& l : m_threads)
        if (l.thread.joinable())
            l.thread.join();
}

void LeftThreads::add(std::thread thread, std::shared_ptr<std::atomic<bool>> finished)
{
    const std::lock_guard guard(m_lock);
    m_threads.push_back(Left { std::move(thread), std::move(finished) });
}

void LeftThreads::reapFinished()
{
    const std::lock_guard guard(m_lock);
    auto it = m_threads.begin();
    while (it != m_threads.end()) {
        if (it->finished->load()) {
            it->thread.join();
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t LeftThreads::count()
{
    const std::lock_guard guard(m_lock);
    return m_threads.size();
}

// ---- the discovery lock -----------------------------------------------------------

DiscoveryCall::DiscoveryCall()
{
    if (t_inDiscovery)
        return;
    m_lock = std::unique_lock(g_discovery.discoveryLock);
    t_inDiscovery = true;
    g_discovery.leftThreads.reapFinished();
}

DiscoveryCall::~DiscoveryCall()
{
    if (m_lock.owns_lock())
        t_inDiscovery = false;
}

void DiscoveryCall::markLibraryThread()
{
    t_inDiscovery = true;
}

// ---- replies ------------------------------------------------------------------------

bool readReply(const unsigned char* data, std::size_t size, ReplyScratch& scratch)
{
    static const EncodedOid sysObjectId = encoded(kOidSysObjectId);
    static const EncodedOid sysName = encoded(kOidSysName);
    static const EncodedOid enterprise1 = encoded(kOidEnterprise1);
    static const EncodedOid enterprise2 = encoded(kOidEnterprise2);
    static const EncodedOid deviceId = encoded(kOidDeviceId);

    scratch = ReplyScratch {};
    if (size > kDiscoveryReceive)
        return false;
    unsigned char errorStatus = 0xFF;
    MessageHeader header;
    header.errorStatus = &errorStatus;
    const VarbindSink sink = [&scratch](const unsigned char* oid, int oidLen, unsigned char,
                                        const unsigned char* value, int valueLen) {
        if (sameOid(oid, oidLen, sysObjectId)) {
            scratch.sysObjectIdLength = static_cast<std::size_t>(valueLen);
            std::memcpy(scratch.sysObjectId.data(), value,
                        std::min(scratch.sysObjectId.size(), scratch.sysObjectIdLength));
            scratch.seen |= ReplyScratch::SysObjectId;
        } else if (sameOid(oid, oidLen, sysName)) {
            takeText(scratch.sysName, sizeof scratch.sysName, value, valueLen);
            scratch.seen |= ReplyScratch::SysName;
        } else if (sameOid(oid, oidLen, enterprise1) || sameOid(oid, oidLen, deviceId)) {
            takeText(scratch.text1, sizeof scratch.text1, value, valueLen);
            scratch.seen |= ReplyScratch::Text1;
        } else if (sameOid(oid, oidLen, enterprise2)) {
            takeText(scratch.text2, sizeof scratch.text2, value, valueLen);
            scratch.seen |= ReplyScratch::Text2;
        }
    };
    if (!parseMessage(data, static_cast<int>(size), false, header, sink))
        return false;
    return errorStatus == 0;
}

bool classicMatch(const unsigned char* data, std::size_t size, const SysOidList& accepted)
{
    static const EncodedOid sysObjectId = encoded(kOidSysObjectId);
    if (size > kDiscoveryReceive)
        return false;
    std::array<unsigned char, kSysOidSlot> value {};
    long valueLength = -1; // none taken yet
    unsigned char errorStatus = 0xFF;
    MessageHeader header;
    header.errorStatus = &errorStatus;
    const VarbindSink sink = [&](const unsigned char* oid, int oidLen, unsigned char tag,
                                 const unsigned char* v, int vLen) {
        if (tag != kTagOid || !sameOid(oid, oidLen, sysObjectId))
            return;
        valueLength = vLen;
        std::memcpy(value.data(), v, std::min<std::size_t>(value.size(), static_cast<std::size_t>(vLen)));
    };
    if (!parseMessage(data, static_cast<int>(size), false, header, sink) || errorStatus != 0
        || valueLength < 0)
        return false;
    if (valueLength > kSysOidSlot)
        return false;
    return accepted.matches(value.data(), static_cast<std::size_t>(valueLength));
}

bool readSysName(const unsigned char* data, std::size_t size, char* name, std::size_t nameSize)
{
    static const EncodedOid sysName = encoded(kOidSysName);
    if (nameSize == 0 || size > kDiscoveryReceive)
        return false;
    name[0] = '\0';
    const VarbindSink sink
        = [&](const unsigned char* oid, int oidLen, unsigned char tag, const unsigned char* v, int vLen) {
              if (tag == kTagOctetString && sameOid(oid, oidLen, sysName))
                  takeText(name, nameSize, v, vLen);
          };
    return parseMessage(data, static_cast<int>(size), false, MessageHeader(), sink);
}

// ---- threads of a call -------------------------------------------------------------

bool CallThreads::start(std::function<void()> body)
{
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        const std::lock_guard guard(m_shared->resultLock);
        if (!m_shared->open)
            return false;
        ++m_shared->pending;
    }
    try {
        std::thread t([shared = m_shared, finished, body = std::move(body)] {
            DiscoveryCall::markLibraryThread();
            try {
                body();
            } catch (...) {
                // A thread reports nothing; its agent just goes without a name.
            }
            // Marked finished first: whoever sees the count drop may join at once.
            finished->store(true);
            {
                const std::lock_guard guard(shared->resultLock);
                --shared->pending;
            }
            shared->changed.notify_all();
        });
        const std::lock_guard guard(m_threadsLock);
        m_threads.push_back(Worker { std::move(t), std::move(finished) });
        return true;
    } catch (...) {
        const std::lock_guard guard(m_shared->resultLock);
        --m_shared->pending;
        return false;
    }
}

void CallThreads::finish(Clock::time_point deadline)
{
    {
        std::unique_lock lock(m_shared->resultLock);
        m_shared->changed.wait_until(lock, deadline, [this] { return m_shared->pending == 0; });
        m_shared->open = false;
    }
    const std::lock_guard guard(m_threadsLock);
    for (Worker& w : m_threads) {
        if (w.finished->load())
            w.thread.join();
        else
            g_discovery.leftThreads.add(std::move(w.thread), std::move(w.finished));
    }
    m_threads.clear();
}

CallThreads::~CallThreads()
{
    // Every path of a call ends its threads; the deadline is now.
    finish(Clock::now());
}

void sleepUntil(Clock::time_point deadline)
{
    std::this_thread::sleep_until(deadline);
}

} // namespace prnnet
