// Searches that report at once: one receiver thread per local IPv4 address
// sends the sysObjectID request and reports each matching reply; a name thread
// per match then finds the agent's name. Callbacks run on those threads, under
// the call's result lock, and only while the call is open.
#include "Datagram.h"
#include "Discovery.h"
#include "NoThrow.h"
#include "SnmpCodec.h"
#include "TextKeys.h"

#include <arpa/inet.h>
#include <cstring>
#include <latch>
#include <netinet/in.h>
#include <string>

#ifndef PRNNET_ZIRCA_SYSOID
#error "PRNNET_ZIRCA_SYSOID must be defined by the build"
#endif

namespace prnnet {

namespace {

// Time for names after listening ends. It is taken off waits of kLongWaitMs or more, and added to
// shorter ones.
constexpr int kStopGraceMs = 500;
constexpr int kLongWaitMs = 1000;
constexpr int kEndSlackMs = 100;
constexpr std::size_t kNameText = 256;

// Selects how the accepted identifiers are obtained, where names come from, and when broadcasting
// and stopping after one reply apply.
enum class ClassicMember { Single, List, Nbn, Zirca };

// Filled in by findClassic before any thread starts and const from then on, so the threads read it
// without a lock. It holds its own copies of the requests, because a thread left behind may still
// use them after the shared discovery state has changed.
struct ClassicCall
{
    ClassicMember member;
    SysOidList accepted;
    std::vector<unsigned char> sysOidRequest;
    std::vector<unsigned char> sysNameRequest;
    bool setBroadcast = false;
    bool stopAfterFirst = false;
    sockaddr_in dest {};
    bool destOk = false;
    AGENT_FOUND_CALLBACK found = nullptr;
    AGENT_NAME_CALLBACK name = nullptr;
    Clock::time_point listenEnd;
    Clock::time_point nameEnd;
};

// What every thread of a call holds; threads left behind keep it alive.
struct ClassicShared
{
    // Held separately so that a name thread can keep the lock and the open flag alive without also
    // holding the thread table.
    std::shared_ptr<CallShared> shared = std::make_shared<CallShared>();
    std::unique_ptr<CallThreads> threads;
    // Counts the attempts to start a name thread over the whole call; it is not lowered when one
    // ends.
    std::atomic<int> nameThreads { 0 };
};

// The source port stays 0, so the system picks a free one and replies come back to it. A failure
// to create or bind the socket gives an invalid descriptor, which the callers test for.
UniqueFd boundTo(const in_addr& local)
{
    UniqueFd fd = discoverySocket(AF_INET, 1);
    sockaddr_in source {};
    source.sin_family = AF_INET;
    source.sin_addr = local;
    if (fd.valid() && bind(fd.get(), reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)
        return UniqueFd();
    return fd;
}

// Sends one request and takes one datagram, without a retry. If a step fails or the answer holds
// no readable name, the name callback is not called for this agent.
void snmpName(const ClassicCall& call, const std::shared_ptr<CallShared>& shared, const AGENT_ADDRESS& agent,
              const in_addr& local)
{
    const UniqueFd fd = boundTo(local);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(161);
    // Connected, so only the agent's own answer is taken as its name.
    if (!fd.valid() || inet_pton(AF_INET, agent.agent, &to.sin_addr) != 1
        || connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return;
    if (send(fd.get(), call.sysNameRequest.data(), call.sysNameRequest.size(), MSG_NOSIGNAL) < 0)
        return;
    std::array<unsigned char, kDiscoveryReceive> reply {};
    const Received r = receiveDatagram(fd.get(), reply.data(), reply.size(), call.nameEnd);
    char name[kNameText] {};
    if (r.status != ReceiveStatus::Datagram || !readSysName(reply.data(), r.size, name, sizeof name))
        return;
    // The open flag is read under the same lock that is held during the callback, so the two
    // cannot be separated by a change made under that lock.
    const std::lock_guard guard(shared->resultLock);
    if (shared->open && call.name)
        call.name(agent.agent, name);
}

// The lookup runs before the lock is taken, so a slow one does not hold up other threads'
// callbacks. Unlike snmpName, a failure is still reported, with an empty name.
void lookedUpName(const ClassicCall& call, const std::shared_ptr<CallShared>& shared,
                  const AGENT_ADDRESS& agent)
{
    std::string name(kHostNameSize, '\0');
    if (!hostnameByIpv4(agent.agent, name.data()))
        name[0] = '\0';
    const std::lock_guard guard(shared->resultLock);
    if (shared->open && call.name)
        call.name(agent.agent, name.c_str());
}

void startName(const std::shared_ptr<const ClassicCall>& call, const std::shared_ptr<ClassicShared>& state,
               const AGENT_ADDRESS& agent, const in_addr& local)
{
    const bool lookUp = call->member == ClassicMember::Nbn;
    if (lookUp && !call->name)
        return;
    // fetch_add returns the count before this attempt, so exactly the first kMaxNameThreads
    // attempts pass, across all receivers. Later agents have already been reported but get no
    // name.
    if (state->nameThreads.fetch_add(1) >= kMaxNameThreads)
        return;
    // The agent and local address are captured by value, since the receiver's own variables change
    // or vanish while the name thread runs.
    state->threads->start([call, shared = state->shared, agent, local, lookUp] {
        if (lookUp)
            lookedUpName(*call, shared, agent);
        else
            snmpName(*call, shared, agent, local);
    });
}

// Sends the request once from one local address, then reads replies until the listening deadline,
// a socket failure or, for some searches, the first match. Replies are not compared with earlier
// ones, so an agent that answers twice is reported twice.
void receive(const std::shared_ptr<const ClassicCall>& call, const std::shared_ptr<ClassicShared>& state,
             const LocalIpv4& local)
{
    const UniqueFd fd = boundTo(local.address);
    if (!fd.valid())
        return;
    if (call->setBroadcast) {
        const int on = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    // An empty request goes out as an empty datagram (FindZirca before any build).
    if (!call->destOk
        || sendto(fd.get(), call->sysOidRequest.data(), call->sysOidRequest.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&call->dest), sizeof call->dest)
            < 0)
        return;

    std::array<unsigned char, kDiscoveryReceive> reply {};
    int reports = 0;
    for (;;) {
        const Received r = receiveDatagram(fd.get(), reply.data(), reply.size(), call->listenEnd);
        if (r.status == ReceiveStatus::NotYet || r.status == ReceiveStatus::Failed)
            return;
        // Too long for the buffer, empty or not IPv4: passed over.
        if (r.status == ReceiveStatus::Truncated || r.size == 0 || r.from.ss_family != AF_INET)
            continue;
        // Once the report limit is reached, replies are still read and dropped until listening
        // ends.
        if (reports >= kMaxReportsPerReceiver || !classicMatch(reply.data(), r.size, call->accepted))
            continue;
        ++reports;
        AGENT_ADDRESS agent {};
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(r.from).sin_addr, agent.agent,
                  sizeof agent.agent);
        copyText(agent.local, local.text);
        {
            // The lock covers the callback alone and is released before the name thread is
            // started.
            const std::lock_guard guard(state->shared->resultLock);
            if (state->shared->open && call->found)
                call->found(&agent);
        }
        startName(call, state, agent, local.address);
        // Ends this receiver only. A host with two local addresses can therefore still report two
        // agents, one from each receiver.
        if (call->stopAfterFirst)
            return;
    }
}

// Prepares the request, destination and deadlines, runs one receiver per local address and waits
// for the threads. It returns 0 if the call is not admitted, no identifier is accepted or there is
// no local address; 1 means the search ran, even if nothing was sent or found.
int findClassic(ClassicMember member, const char* community, int broadcast, const char* ipv4Dest, int waitMs,
                const char* sysOids, AGENT_FOUND_CALLBACK found, AGENT_NAME_CALLBACK name)
{
    DiscoveryCall guard;
    if (!guard.admitted())
        return 0;
    DiscoveryState& state = discoveryState();
    state.slots.found = found;
    state.slots.name = name;

    auto call = std::make_shared<ClassicCall>();
    call->member = member;
    // FindZirca has no community to build from and sends whatever requests the shared state
    // already holds.
    if (member != ClassicMember::Zirca)
        buildClassicRequests(community, state.requests);
    switch (member) {
    case ClassicMember::Single:
        call->accepted = encodeOneSysOid(sysOids);
        break;
    case ClassicMember::List:
    case ClassicMember::Nbn:
        call->accepted = encodeSysOidList(sysOids);
        break;
    case ClassicMember::Zirca:
        call->accepted = encodeOneSysOid(PRNNET_ZIRCA_SYSOID);
        break;
    }
    // With no accepted identifier, no reply could match, so the search ends before any thread
    // starts.
    if (member != ClassicMember::Zirca && call->accepted.count == 0)
        return 0;
    const std::vector<LocalIpv4> locals = localIpv4Addresses();
    if (locals.empty())
        return 0;

    const ClassicRequests& requests = state.requests;
    call->sysOidRequest.assign(requests.sysOid.begin(), requests.sysOid.begin() + requests.sysOidLength);
    call->sysNameRequest.assign(requests.sysName.begin(), requests.sysName.begin() + requests.sysNameLength);
    // A community too long for any request leaves nothing to send.
    if (member != ClassicMember::Zirca && call->sysOidRequest.empty())
        call->destOk = false;
    else
        call->destOk = ipv4Dest && inet_pton(AF_INET, ipv4Dest, &call->dest.sin_addr) == 1;
    call->dest.sin_family = AF_INET;
    call->dest.sin_port = htons(161);
    // FindZirca follows the flag alone; the other searches also need the limited broadcast address
    // as destination.
    call->setBroadcast = member == ClassicMember::Zirca
        ? broadcast != 0
        : broadcast && ipv4Dest && std::strcmp(ipv4Dest, "255.255.255.255") == 0;
    // A search without broadcast expects one agent and may stop early, but FindSnmpAgentNBN
    // listens to the end either way.
    call->stopAfterFirst = broadcast == 0 && member != ClassicMember::Nbn;
    call->found = found;
    call->name = name;
    const int wait = waitMs > 0 ? waitMs : 0;
    // A wait of 3000 listens for 2500 ms and leaves names until 3000. A wait of 999 listens for
    // all 999 ms, so names run until 1499. Zero or negative waits listen for 0 ms and leave 500 ms
    // for names.
    call->listenEnd = deadlineAfter(wait < kLongWaitMs ? wait : wait - kStopGraceMs);
    call->nameEnd = call->listenEnd + std::chrono::milliseconds(kStopGraceMs);

    auto shared = std::make_shared<ClassicShared>();
    shared->threads = std::make_unique<CallThreads>(shared->shared, state.leftThreads);
    {
        // Every receiver is in the thread table before any can start a name thread.
        auto go = std::make_shared<std::latch>(1);
        std::shared_ptr<const ClassicCall> constCall = call;
        // The latch is captured as a shared pointer because a receiver may still be inside wait()
        // when this block ends.
        for (const LocalIpv4& local : locals)
            shared->threads->start([go, constCall, shared, local] {
                go->wait();
                receive(constCall, shared, local);
            });
        go->count_down();
    }
    // Receivers and SNMP name threads end by the name deadline on their own;
    // the moment after it lets them close their sockets.
    shared->threads->finish(call->nameEnd + std::chrono::milliseconds(kEndSlackMs));
    return 1;
}

} // namespace

} // namespace prnnet

using namespace prnnet;

// The identifier text is read as a single object identifier, while FindSnmpAgentEx reads the same
// parameter as a list.
extern "C" int FindSnmpAgent(const char* community, int broadcast, const char* ipv4Dest, int waitMs,
                             const char* sysOid, AGENT_FOUND_CALLBACK found, AGENT_NAME_CALLBACK name)
{
    return noThrow(0, [&] {
        return findClassic(ClassicMember::Single, community, broadcast, ipv4Dest, waitMs, sysOid, found,
                           name);
    });
}

extern "C" int FindSnmpAgentEx(const char* community, int broadcast, const char* ipv4Dest, int waitMs,
                               const char* sysOids, AGENT_FOUND_CALLBACK found, AGENT_NAME_CALLBACK name)
{
    return noThrow(0, [&] {
        return findClassic(ClassicMember::List, community, broadcast, ipv4Dest, waitMs, sysOids, found, name);
    });
}

// Accepts a list like FindSnmpAgentEx, but takes names from a host name lookup instead of asking
// the agent over SNMP.
extern "C" int FindSnmpAgentNBN(const char* community, int broadcast, const char* ipv4Dest, int waitMs,
                                const char* sysOids, AGENT_FOUND_CALLBACK found, AGENT_NAME_CALLBACK name)
{
    return noThrow(0, [&] {
        return findClassic(ClassicMember::Nbn, community, broadcast, ipv4Dest, waitMs, sysOids, found, name);
    });
}

// The null community and identifier list are never read: for this member, findClassic uses the
// identifier set by the build.
extern "C" int FindZirca(int broadcast, const char* ipv4Dest, int waitMs, AGENT_FOUND_CALLBACK found,
                         AGENT_NAME_CALLBACK name)
{
    return noThrow(0, [&] {
        return findClassic(ClassicMember::Zirca, nullptr, broadcast, ipv4Dest, waitMs, nullptr, found, name);
    });
}
