// What the discovery exports share: the library's one discovery object (its
// lock, agent tables, callback slots, classic requests and the lookups that
// outlived their call), the sysObjectID list, the local address tables, the
// reading of replies and the host-name lookup threads.
#pragma once

#include "Support.h"
#include "prnnet/prnnet.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace prnnet {

constexpr int kMaxAgents = 64;
constexpr int kMaxSysOids = 16;
constexpr int kSysOidSlot = 32;
constexpr std::size_t kMaxLocalAddresses = 32;
// Largest reply taken; a longer datagram is a failed receive.
constexpr std::size_t kDiscoveryReceive = 484;
// Host-name lookups of one pass (Pro) or one call (classic): one per agent
// address, so a full table fits.
constexpr int kMaxLookups = kMaxAgents;
// Name threads of one classic call: a reply per printer on every local address.
constexpr int kMaxNameThreads = 256;
// Matching replies one classic receiver reports.
constexpr int kMaxReportsPerReceiver = 64;

extern const char* const kOidSysObjectId;
extern const char* const kOidSysName;
extern const char* const kOidEnterprise1;
extern const char* const kOidEnterprise2;
extern const char* const kOidDeviceId;

// The caller's accepted device types, encoded.
struct SysOidList
{
    std::array<std::array<unsigned char, kSysOidSlot>, kMaxSysOids> slot {};
    // Encoded length; 0 for a text that does not encode (matches only an empty
    // value), -1 for one too long for its slot (matches nothing).
    std::array<int, kMaxSysOids> length {};
    int count = 0;

    bool matches(const unsigned char* value, std::size_t len) const;
};

// At most the first 16 texts of a NUL-separated list; count 0 without a text.
SysOidList encodeSysOidList(const char* list);
// One text; count 0 when it does not encode or does not fit a slot.
SysOidList encodeOneSysOid(const char* text);

// Copies a text into a fixed field, cut to fit with its NUL.
void copyText(char* field, std::size_t size, const char* text);
template<std::size_t N> void copyText(char (&field)[N], const char* text)
{
    copyText(field, N, text);
}

struct LocalIpv4
{
    in_addr address {};
    char text[16] {};
};
// The local IPv4 addresses in ascending order, at most the first 32 of them
// without 127.0.0.1.
std::vector<LocalIpv4> localIpv4Addresses();

struct LocalIpv6
{
    sockaddr_in6 address {}; // with the scope of a link-local address
    unsigned interfaceIndex = 0;
};
// Unicast IPv6 addresses other than ::1 and fe80::1, at most 32; nothing when
// the interface list cannot be read.
std::optional<std::vector<LocalIpv6>> localIpv6Addresses();

// A datagram socket of the family with a receive queue that holds a burst of
// replies of `sendCount` sends from a full table of agents.
UniqueFd discoverySocket(int family, int sendCount);

// Which texts an entry carries besides the name.
enum class MemberTexts { None, Enterprise, DeviceId };

// Supplied fields of an add-or-update; null: keep what the entry holds.
struct AgentFields
{
    const char* name = nullptr;
    const char* text1 = nullptr;
    const char* text2 = nullptr;
};

class AgentTableV4
{
public:
    AgentTableV4();
    void clear();
    // False when the table is full and the address is not in it.
    bool addOrUpdate(const char* address, MemberTexts kind, const AgentFields& fields);
    const std::array<AGENT_INFO, kMaxAgents>& entries() const { return m_entries; }

private:
    std::mutex m_lock;
    std::array<AGENT_INFO, kMaxAgents> m_entries;
};

class AgentTableV6
{
public:
    AgentTableV6();
    void clear();
    // `onlyAdd`: an address already present is left as it is.
    bool addOrUpdate(const in6_addr& address, int scope, MemberTexts kind, const AgentFields& fields,
                     bool onlyAdd = false);
    // The entry of the address, or null.
    AGENT_INFO_V6* find(const in6_addr& address);
    bool empty();
    const std::array<AGENT_INFO_V6, kMaxAgents>& entries() const { return m_entries; }

private:
    std::mutex m_lock;
    std::array<AGENT_INFO_V6, kMaxAgents> m_entries;
};

// The two classic requests (sysObjectID and sysName), kept from one call that
// builds them to the next.
struct ClassicRequests
{
    std::array<unsigned char, kDiscoveryReceive> sysOid {};
    int sysOidLength = 0;
    std::array<unsigned char, kDiscoveryReceive> sysName {};
    int sysNameLength = 0;
};

// Builds both with the community (absent or empty: the default one). Long
// communities get long-form lengths; one that makes a request longer than
// 484 bytes leaves both empty.
void buildClassicRequests(const char* community, ClassicRequests& out);

struct CallbackSlots
{
    AGENT_CALLBACK_V4 v4 = nullptr;
    AGENT_CALLBACK_V6 v6 = nullptr;
    AGENT_EX_CALLBACK_V4 exV4 = nullptr;
    AGENT_EX_CALLBACK_V6 exV6 = nullptr;
    AGENT_FOUND_CALLBACK found = nullptr;
    AGENT_NAME_CALLBACK name = nullptr;
};

// Threads that a call could not wait for (a host-name lookup blocked in the
// resolver). Each owns its data and never touches the tables or calls back;
// they are joined once finished, and all of them when the library unloads.
class LeftThreads
{
public:
    ~LeftThreads();
    void add(std::thread thread, std::shared_ptr<std::atomic<bool>> finished);
    void reapFinished();
    std::size_t count();

private:
    struct Left
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex m_lock;
    std::vector<Left> m_threads;
};

// The library's discovery state: one per process, from load to unload.
struct DiscoveryState
{
    std::mutex discoveryLock;
    AgentTableV4 tableV4;
    AgentTableV6 tableV6;
    CallbackSlots slots;
    ClassicRequests requests;
    int unusedV6Argument = 0;
    LeftThreads leftThreads;
};

DiscoveryState& discoveryState();

// Holds the discovery lock for one export. A discovery started from inside a
// discovery (a callback, on any of the library's threads) is refused: it
// would wait for itself or overwrite the running call's tables.
class DiscoveryCall
{
public:
    DiscoveryCall();
    ~DiscoveryCall();
    DiscoveryCall(const DiscoveryCall&) = delete;
    DiscoveryCall& operator=(const DiscoveryCall&) = delete;
    bool admitted() const { return m_lock.owns_lock(); }

    // Marks a thread of the library working for the running call.
    static void markLibraryThread();

private:
    std::unique_lock<std::mutex> m_lock;
};

// What one reply carried of the objects asked for (the reply scratch).
struct ReplyScratch
{
    enum : unsigned { SysObjectId = 1, SysName = 2, Text1 = 4, Text2 = 8 };
    unsigned seen = 0;
    std::array<unsigned char, 128> sysObjectId {};
    std::size_t sysObjectIdLength = 0; // may exceed the room: then it matches nothing
    char sysName[128] {};
    char text1[512] {}; // enterprise value 1 or the device ID
    char text2[128] {};
};

// Parses a reply and fills the scratch from the bindings whose identifiers
// are those of `objects` (sysObjectID, sysName, then enterprise value 1 or
// device ID, then enterprise value 2), whatever their value type. True when
// well-formed with error status 0.
bool readReply(const unsigned char* data, std::size_t size, ReplyScratch& scratch);

// Classic judgement: well-formed, error status 0 and a sysObjectID binding of
// type OBJECT IDENTIFIER that the list accepts.
bool classicMatch(const unsigned char* data, std::size_t size, const SysOidList& accepted);

// The sysName (OCTET STRING) of a well-formed reply into `name`, empty when it
// has none; the error status is not looked at. False when malformed.
bool readSysName(const unsigned char* data, std::size_t size, char* name, std::size_t nameSize);

// The state one call shares with the threads it starts; threads left behind
// keep it alive, and see `open` false once the call has ended.
struct CallShared
{
    std::mutex resultLock;
    std::condition_variable changed;
    bool open = true;
    int pending = 0; // name threads still running
    // Names found by lookups for the calling thread to enter (Pro members).
    std::vector<std::pair<std::string, std::string>> names;
};

// Threads of one call that must end (or be left to the library) before it
// returns.
class CallThreads
{
public:
    explicit CallThreads(std::shared_ptr<CallShared> shared)
        : m_shared(std::move(shared))
    {
    }
    ~CallThreads();
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;

    // Starts `body` as a counted thread; may be called from the call's own
    // threads. False when no thread can be started or the call has ended.
    bool start(std::function<void()> body);
    // Waits until every thread has ended or the deadline passed, closes the
    // call to them, joins the ended ones and leaves the others to the library.
    void finish(Clock::time_point deadline);

private:
    struct Worker
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::shared_ptr<CallShared> m_shared;
    std::mutex m_threadsLock;
    std::vector<Worker> m_threads;
};

// Sleeps until the deadline.
void sleepUntil(Clock::time_point deadline);

} // namespace prnnet
