// Searches that collect: requests from every local address in passes, replies
// read by one poll loop on the calling thread, agents handed over at the end.
#include "ProDiscovery.h"

#include "Datagram.h"
#include "NoThrow.h"
#include "SnmpCodec.h"
#include "TextKeys.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>

namespace prnnet {

namespace {

// After the sockets of a pass are closed, lookups still get this long.
constexpr int kStopGraceMs = 500;
// Datagrams taken from one socket before the others get their turn.
constexpr int kDrainBatch = 256;

// One search, used for a single run() on the calling thread. Each pass opens its sockets, sends,
// reads until the wait is over, closes the sockets and adds the looked-up names; the tables are
// handed over after the last pass. Sending and reading interleave, because sendRepeatedly pumps
// the open sockets during its pauses. Lookup threads do not touch this object: they write to the
// CallShared of their pass, which they co-own, so they may outlive both the pass and the search.
class ProSearch
{
public:
    ProSearch(const ProSpec& spec, const ProArgs& args, const SysOidList& accepted, const ProCollect& collect)
        : m_spec(spec)
        , m_args(args)
        , m_accepted(accepted)
        , m_collect(collect)
    {
    }

    void run()
    {
        m_searchV4 = m_collect.tableV4 != nullptr;
        m_searchV6 = m_collect.tableV6 != nullptr;
        if (!m_searchV4 && !m_searchV6)
            return;

        buildTheRequest();
        m_reply.assign(m_collect.receiveSize, 0);
        if (m_searchV4) {
            m_collect.tableV4->clear();
            // The IPv4 addresses are read once for the whole search; sendV6 reads its own anew in
            // each pass.
            m_localV4 = localIpv4Addresses();
        }
        if (m_searchV6)
            m_collect.tableV6->clear();

        for (int pass = 0; pass < m_args.passes; ++pass)
            runPass();

        deliver();
    }

private:
    struct Socket
    {
        UniqueFd fd;
        int family;
    };

    void buildTheRequest()
    {
        // `community` may point into this string, so it has to live until buildRequest has used
        // it.
        const std::string fallback = defaultCommunity();
        const char* community = (m_args.community && *m_args.community) ? m_args.community : fallback.c_str();
        m_requestLength = buildRequest(static_cast<int>(m_spec.objects.size()), m_spec.objects.data(),
                                       nullptr, community, m_request.data());
        m_destV4.sin_family = AF_INET;
        m_destV4.sin_port = htons(161);
        // Only a dotted address passes, such as 192.0.2.7. A host name or null leaves m_destV4Ok
        // false, and then the IPv4 sockets are opened but nothing is sent from them.
        m_destV4Ok = m_args.ipv4Dest && inet_pton(AF_INET, m_args.ipv4Dest, &m_destV4.sin_addr) == 1;
    }

    void runPass()
    {
        // Made before the first send, since a reply read during a send pause can already start a
        // lookup.
        m_passShared = std::make_shared<CallShared>();
        m_passThreads = std::make_unique<CallThreads>(m_passShared, discoveryState().leftThreads);
        // Lookups are counted per pass, so an agent that replies again in the next pass is looked
        // up again.
        m_lookedUp.clear();

        if (m_searchV4)
            sendV4();
        if (m_searchV6)
            sendV6();
        // Tested again because sendV6 may have switched its family off; with neither family left
        // the pass ends without the wait.
        if (m_searchV4 || m_searchV6) {
            // The wait starts after the last send, on top of the pauses: 4 local addresses with 3
            // sends each and pauses of 100 ms take 1200 ms before it begins.
            pump(deadlineAfter(m_args.waitMs));
            // With the sockets closed no reply can start another lookup, so finish waits for a
            // fixed set.
            closeSockets();
            // Names found in time enter the table; the rest of the lookups is
            // left to finish on its own and forgotten.
            m_passThreads->finish(deadlineAfter(kStopGraceMs));
            enterNames();
        }
        m_passThreads.reset();
    }

    void sendV4()
    {
        // The option goes by the text of the destination, which must be exactly 255.255.255.255.
        // Without SO_BROADCAST the system refuses a send to that address.
        const bool limited
            = m_args.broadcast && m_args.ipv4Dest && std::strcmp(m_args.ipv4Dest, "255.255.255.255") == 0;
        for (const LocalIpv4& local : m_localV4) {
            Socket s { discoverySocket(AF_INET, m_args.sendCount, m_collect.tableV4->capacity()), AF_INET };
            if (!s.fd.valid())
                continue;
            const int on = 1;
            if (limited)
                setsockopt(s.fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            // Port 0 lets the system pick a free one; binding to the local address makes the
            // request leave with it as its source.
            sockaddr_in source {};
            source.sin_family = AF_INET;
            source.sin_addr = local.address;
            const bool bound
                = bind(s.fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0;
            // Taken before the move, after which `s` no longer owns the descriptor. The socket
            // must be in the poll list before the first send, as the pauses already read replies.
            const int fd = s.fd.get();
            addSocket(std::move(s));
            if (bound && m_destV4Ok)
                sendRepeatedly(fd, reinterpret_cast<const sockaddr*>(&m_destV4), sizeof m_destV4);
        }
    }

    void sendV6()
    {
        // This happens in each pass: the IPv6 table ends up with the agents of the last pass,
        // while IPv4 agents add up over the passes.
        m_collect.tableV6->clear();
        const auto locals = localIpv6Addresses();
        const char* node = m_args.broadcast ? "ff02::01" : m_args.ipv6Host;
        // Without a host there is nobody to ask.
        const AddrInfoList dest
            = (node && *node) ? resolve(node, "161", AF_INET6, SOCK_DGRAM) : AddrInfoList();
        // The family stays off for later passes too, and deliver then skips it. An empty address
        // list is a different case: it opens no sockets but leaves the search on.
        if (!locals || !dest) {
            m_searchV6 = false;
            return;
        }
        sockaddr_in6 target {};
        std::memcpy(&target, dest->ai_addr, sizeof target);
        const bool multicast = IN6_IS_ADDR_MULTICAST(&target.sin6_addr);
        for (const LocalIpv6& local : *locals) {
            Socket s { discoverySocket(AF_INET6, m_args.sendCount, m_collect.tableV6->capacity()), AF_INET6 };
            if (!s.fd.valid())
                continue;
            const bool bound
                = bind(s.fd.get(), reinterpret_cast<const sockaddr*>(&local.address), sizeof local.address)
                == 0;
            // A fresh copy for each local address, because the scope set below belongs to one
            // interface and must not carry over to the next.
            sockaddr_in6 to = target;
            if (multicast) {
                // The group is reached on the interface of the local address.
                const unsigned index = local.interfaceIndex;
                setsockopt(s.fd.get(), IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index);
                // A link-local group such as ff02::1 exists on every link, so the scope says which
                // one is meant; a scope that the resolver already set is kept.
                if (IN6_IS_ADDR_MC_LINKLOCAL(&to.sin6_addr) && to.sin6_scope_id == 0)
                    to.sin6_scope_id = index;
            }
            const int fd = s.fd.get();
            addSocket(std::move(s));
            if (bound)
                sendRepeatedly(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }

    // m_poll[i] and m_sockets[i] describe the same socket. The pump relies on that, so entries are
    // added together here and cleared together, not removed singly.
    void addSocket(Socket s)
    {
        m_poll.push_back(pollfd { s.fd.get(), POLLIN, 0 });
        m_sockets.push_back(std::move(s));
    }

    // The pauses between sends are spent reading replies.
    void sendRepeatedly(int fd, const sockaddr* to, socklen_t toLen)
    {
        if (m_requestLength <= 0)
            return;
        for (int i = 0; i < m_args.sendCount; ++i) {
            sendto(fd, m_request.data(), static_cast<std::size_t>(m_requestLength), MSG_NOSIGNAL, to, toLen);
            if (m_args.sendPauseMs > 0)
                pump(deadlineAfter(m_args.sendPauseMs));
        }
    }

    void pump(Clock::time_point until)
    {
        for (;;) {
            // The remaining time is worked out anew for each call, so early wake-ups and EINTR do
            // not lengthen the wait. With an empty list poll just sleeps.
            const int ready = poll(m_poll.data(), m_poll.size(), remainingMs(until));
            if (ready < 0 && errno != EINTR) {
                // Any other poll error sleeps through the rest of the time, so the loop does not
                // spin and the pass keeps its length.
                sleepUntil(until);
                return;
            }
            for (std::size_t i = 0; ready > 0 && i < m_poll.size(); ++i) {
                if (m_poll[i].fd >= 0 && m_poll[i].revents != 0)
                    drain(m_poll[i], m_sockets[i].family);
            }
            // Tested after the drain, so even a wait of 0 reads what has already arrived.
            if (remainingMs(until) == 0)
                return;
        }
    }

    void drain(pollfd& p, int family)
    {
        // A socket with more than 256 datagrams waiting is still ready at the next poll, so the
        // rest is read in the next round if time allows.
        for (int n = 0; n < kDrainBatch; ++n) {
            const Received r = readDatagram(p.fd, m_reply.data(), m_reply.size());
            if (r.status == ReceiveStatus::NotYet)
                return;
            if (r.status == ReceiveStatus::Failed) {
                // poll ignores negative descriptors. The entry stays so that the indexes still
                // match, and m_sockets still owns the real descriptor.
                p.fd = -1; // this socket is done for the pass
                return;
            }
            // A datagram too long for the buffer is dropped; the socket goes on.
            if (r.status == ReceiveStatus::Truncated || r.from.ss_family != family)
                continue;
            handle(r);
        }
    }

    void handle(const Received& r)
    {
        const std::lock_guard guard(m_resultLock);
        // Filled by position: the empty braces are lookUp, which stays unset unless the member
        // looks names up. The order must follow the fields of ProReplyContext.
        ProReplyContext context { m_spec,    m_accepted, m_collect.tableV4, m_collect.tableV6,
                                  m_scratch, {},         m_reply.size() };
        if (m_spec.lookUpV4)
            context.lookUp = [this](const char* address) { startLookup(address); };
        acceptProReply(context, m_reply.data(), r.size, r.from);
    }

    void startLookup(const char* address)
    {
        if (m_lookedUp.size() >= static_cast<std::size_t>(kMaxLookups) || !m_lookedUp.insert(address).second)
            return;
        // Captures the shared state and a copy of the address, not `this`: the caller's buffer is
        // gone once acceptProReply returns, and the thread may run on after the search has ended.
        m_passThreads->start([shared = m_passShared, own = std::string(address)] {
            std::string name(kHostNameSize, '\0');
            if (!hostnameByIpv4(own.c_str(), name.data()))
                return;
            name.resize(std::strlen(name.c_str()));
            const std::lock_guard guard(shared->resultLock);
            if (shared->open)
                shared->names.emplace_back(own, std::move(name));
        });
    }

    void enterNames()
    {
        std::vector<std::pair<std::string, std::string>> names;
        {
            // The names are swapped out under the lock, so a thread still finishing is not held up
            // by the table updates and the two locks are not held together.
            const std::lock_guard guard(m_passShared->resultLock);
            names.swap(m_passShared->names);
        }
        const std::lock_guard guard(m_resultLock);
        for (const auto& [address, name] : names) {
            AgentFields fields;
            fields.name = name.c_str();
            tableV4().addOrUpdate(address.c_str(), m_spec.texts, fields);
        }
    }

    void closeSockets()
    {
        m_poll.clear();
        m_sockets.clear();
    }

    void deliver()
    {
        if (m_searchV4 && m_collect.deliverV4) {
            const auto entries = tableV4().entries();
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const std::lock_guard guard(m_resultLock);
                m_collect.deliverV4(entries[i], tableV4().nameCut(i));
            }
        }
        if (!m_searchV6 || !m_collect.deliverV6)
            return;
        const auto entries = tableV6().entries();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const std::lock_guard guard(m_resultLock);
            m_collect.deliverV6(entries[i], tableV6().nameCut(i));
        }
    }

    // A search of a family without its table is off, so these are only
    // reached with one.
    AgentTableV4& tableV4() { return *m_collect.tableV4; }
    AgentTableV6& tableV6() { return *m_collect.tableV6; }

    const ProSpec& m_spec;
    const ProArgs& m_args;
    const SysOidList& m_accepted;
    const ProCollect& m_collect;

    bool m_searchV4 = false;
    bool m_searchV6 = false;
    std::vector<LocalIpv4> m_localV4;
    std::array<unsigned char, kMaxRequestSize> m_request {};
    int m_requestLength = -1;
    sockaddr_in m_destV4 {};
    bool m_destV4Ok = false;

    std::vector<Socket> m_sockets;
    std::vector<pollfd> m_poll;
    std::vector<unsigned char> m_reply; // sized once per search: receiving allocates nothing
    std::mutex m_resultLock;
    ReplyScratch m_scratch;

    std::shared_ptr<CallShared> m_passShared;
    std::unique_ptr<CallThreads> m_passThreads;
    std::set<std::string> m_lookedUp;
};

} // namespace

// The order matters: the tables are not touched before the call is admitted, and `call` lives to
// the end of the function, so the delivery callbacks still run under it.
int runProSearch(ProMember member, const ProArgs& args, const ProCollect& collect)
{
    DiscoveryCall call;
    if (!call.admitted())
        return 0;
    const SysOidList accepted = encodeSysOidList(args.sysOids);
    if (accepted.count == 0)
        return 0;
    const ProSpec spec = proSpec(member);
    ProSearch search(spec, args, accepted, collect);
    search.run();
    return 1;
}

ProSpec proSpec(ProMember member)
{
    using S = ReplyScratch;
    ProSpec s;
    switch (member) {
    case ProMember::Pro:
    case ProMember::ProNbn:
        s.objects = { kOidSysObjectId, kOidSysName };
        s.needV6 = S::SysObjectId | S::SysName;
        // IPv6 has no lookup, so sysName stays required there for both members. Over IPv4, a reply
        // with sysObjectID alone is refused for Pro but accepted for ProNbn, whose name comes from
        // the lookup.
        s.needV4 = member == ProMember::Pro ? s.needV6 : unsigned(S::SysObjectId);
        s.lookUpV4 = member == ProMember::ProNbn;
        break;
    case ProMember::Ex1:
        s.objects = { kOidSysObjectId, kOidSysName, kOidEnterprise1, kOidEnterprise2 };
        s.needV4 = s.needV6 = S::SysObjectId | S::SysName | S::Text1 | S::Text2;
        s.texts = MemberTexts::Enterprise;
        break;
    case ProMember::Ex2:
    case ProMember::Ex2Nbn:
        s.objects = { kOidSysObjectId, kOidSysName, kOidDeviceId };
        // The device ID arrives as Text1; acceptProReply cuts both the manufacturer and the model
        // from it.
        s.needV6 = S::SysObjectId | S::SysName | S::Text1;
        s.needV4 = member == ProMember::Ex2 ? s.needV6 : unsigned(S::SysObjectId | S::Text1);
        s.lookUpV4 = member == ProMember::Ex2Nbn;
        s.texts = MemberTexts::DeviceId;
        break;
    }
    return s;
}

bool acceptProReply(ProReplyContext& c, const unsigned char* data, std::size_t size,
                    const sockaddr_storage& from)
{
    if (!readReply(data, size, c.scratch, c.receiveSize))
        return false;
    const ReplyScratch& r = c.scratch;
    const bool v4 = from.ss_family == AF_INET;
    if (!v4 && from.ss_family != AF_INET6)
        return false;
    if (v4 ? c.tableV4 == nullptr : c.tableV6 == nullptr)
        return false;
    const unsigned need = v4 ? c.spec.needV4 : c.spec.needV6;
    if ((r.seen & need) != need)
        return false;
    // The length is checked against the buffer first, so matches is not told to read beyond it.
    if (r.sysObjectIdLength > r.sysObjectId.size()
        || !c.accepted.matches(r.sysObjectId.data(), r.sysObjectIdLength))
        return false;

    AgentFields fields;
    char manufacturer[64] {};
    char model[64] {};
    if (c.spec.texts == MemberTexts::Enterprise) {
        fields.text1 = r.text1;
        fields.text2 = r.text2;
    } else if (c.spec.texts == MemberTexts::DeviceId) {
        extractKey(r.text1, "MFG:", manufacturer, sizeof manufacturer);
        extractKey(r.text1, "MDL:", model, sizeof model);
        fields.text1 = manufacturer;
        fields.text2 = model;
    }
    if (!v4) {
        const auto& source = reinterpret_cast<const sockaddr_in6&>(from);
        fields.name = r.sysName;
        // A length equal to the buffer size already counts as cut, since one byte goes to the NUL:
        // a 64-byte buffer would hold 63 characters.
        fields.nameCut = r.sysNameLength >= sizeof r.sysName;
        return c.tableV6->addOrUpdate(source.sin6_addr, static_cast<int>(source.sin6_scope_id), c.spec.texts,
                                      fields);
    }
    char address[INET_ADDRSTRLEN] {};
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(from).sin_addr, address, sizeof address);
    const bool lookUp = c.spec.lookUpV4;
    // For a member with lookups the name stays unset here; enterNames adds it at the end of the
    // pass.
    if (!lookUp) {
        fields.name = r.sysName;
        fields.nameCut = r.sysNameLength >= sizeof r.sysName;
    }
    // The agent goes in first: one that the table turns down gets no lookup.
    if (!c.tableV4->addOrUpdate(address, c.spec.texts, fields))
        return false;
    if (lookUp && c.lookUp)
        c.lookUp(address);
    return true;
}

} // namespace prnnet

using namespace prnnet;

namespace {

// The exports: the search into the library's 64-entry tables, each entry
// handed to the callbacks in the slots.
int pro(ProMember member, const ProArgs& args, const CallbackSlots& slots)
{
    return noThrow(0, [&] {
        DiscoveryState& state = discoveryState();
        const bool enterprise = proSpec(member).texts == MemberTexts::Enterprise;
        const auto text1 = [enterprise](const auto& e) {
            return enterprise ? e.texts.ex1.firmware : e.texts.ex2.manufacturer;
        };
        const auto text2
            = [enterprise](const auto& e) { return enterprise ? e.texts.ex1.variant : e.texts.ex2.model; };
        ProCollect collect;
        if (slots.v4 || slots.exV4)
            collect.tableV4 = &state.tableV4;
        if (slots.v6 || slots.exV6)
            collect.tableV6 = &state.tableV6;
        collect.deliverV4 = [&](const AGENT_INFO& e, bool) {
            if (slots.exV4)
                slots.exV4(e.address, e.name, text1(e), text2(e));
            else if (slots.v4)
                slots.v4(e.address, e.name);
        };
        collect.deliverV6 = [&](const AGENT_INFO_V6& e, bool) {
            if (slots.exV6)
                slots.exV6(e.address, e.scope, e.name, text1(e), text2(e));
            else if (slots.v6)
                slots.v6(e.address, e.scope, e.name);
        };
        return runProSearch(member, args, collect);
    });
}

int proPlain(ProMember member, const ProArgs& args, AGENT_CALLBACK_V4 v4, AGENT_CALLBACK_V6 v6)
{
    CallbackSlots slots;
    slots.v4 = v4;
    slots.v6 = v6;
    return pro(member, args, slots);
}

int proEx(ProMember member, const ProArgs& args, AGENT_EX_CALLBACK_V4 v4, AGENT_EX_CALLBACK_V6 v6)
{
    CallbackSlots slots;
    slots.exV4 = v4;
    slots.exV6 = v6;
    return pro(member, args, slots);
}

} // namespace

// The braces fill ProArgs by position in all five exports, so a change in its field order could
// mix up arguments of the same type without a compile error.
extern "C" int FindSnmpAgentPro(const char* community, int broadcast, const char* ipv4Dest,
                                const char* ipv6Host, int sendCount, int sendPauseMs, int waitMs, int passes,
                                const char* sysOids, AGENT_CALLBACK_V4 v4, AGENT_CALLBACK_V6 v6)
{
    return proPlain(
        ProMember::Pro,
        { community, broadcast, ipv4Dest, ipv6Host, sendCount, sendPauseMs, waitMs, passes, sysOids }, v4,
        v6);
}

// IPv4 names come from host-name lookups. An agent whose lookup fails or ends too late is still
// handed over, only without a name from it.
extern "C" int FindSnmpAgentProNBN(const char* community, int broadcast, const char* ipv4Dest,
                                   const char* ipv6Host, int sendCount, int sendPauseMs, int waitMs,
                                   int passes, const char* sysOids, AGENT_CALLBACK_V4 v4,
                                   AGENT_CALLBACK_V6 v6)
{
    return proPlain(
        ProMember::ProNbn,
        { community, broadcast, ipv4Dest, ipv6Host, sendCount, sendPauseMs, waitMs, passes, sysOids }, v4,
        v6);
}

// The last two callback arguments are the firmware and variant texts of the entry.
extern "C" int FindSnmpAgentProEx1(const char* community, int broadcast, const char* ipv4Dest,
                                   const char* ipv6Host, int sendCount, int sendPauseMs, int waitMs,
                                   int passes, const char* sysOids, AGENT_EX_CALLBACK_V4 v4,
                                   AGENT_EX_CALLBACK_V6 v6)
{
    return proEx(
        ProMember::Ex1,
        { community, broadcast, ipv4Dest, ipv6Host, sendCount, sendPauseMs, waitMs, passes, sysOids }, v4,
        v6);
}

// The last two callback arguments are the manufacturer and model cut from the device ID.
extern "C" int FindSnmpAgentProEx2(const char* community, int broadcast, const char* ipv4Dest,
                                   const char* ipv6Host, int sendCount, int sendPauseMs, int waitMs,
                                   int passes, const char* sysOids, AGENT_EX_CALLBACK_V4 v4,
                                   AGENT_EX_CALLBACK_V6 v6)
{
    return proEx(
        ProMember::Ex2,
        { community, broadcast, ipv4Dest, ipv6Host, sendCount, sendPauseMs, waitMs, passes, sysOids }, v4,
        v6);
}

// Differs from FindSnmpAgentProEx2 over IPv4 only: a reply without sysName is accepted too, and
// the name is looked up.
extern "C" int FindSnmpAgentProEx2NBN(const char* community, int broadcast, const char* ipv4Dest,
                                      const char* ipv6Host, int sendCount, int sendPauseMs, int waitMs,
                                      int passes, const char* sysOids, AGENT_EX_CALLBACK_V4 v4,
                                      AGENT_EX_CALLBACK_V6 v6)
{
    return proEx(
        ProMember::Ex2Nbn,
        { community, broadcast, ipv4Dest, ipv6Host, sendCount, sendPauseMs, waitMs, passes, sysOids }, v4,
        v6);
}
