// Agent tables (IPv4 and IPv6), each with its own lock. The library's own
// two hold 64 entries, as the discovery exports promise; the C++ discovery
// interface collects into tables of its own with a larger bound.
#pragma once

#include "DiscoveryLimits.h"
#include "prnnet/prnnet.h"

#include <cstddef>
#include <mutex>
#include <netinet/in.h>
#include <span>
#include <vector>

namespace prnnet {

// Copies a text into a fixed field, cut to fit with its NUL.
void copyText(char* field, std::size_t size, const char* text);
template<std::size_t N> void copyText(char (&field)[N], const char* text)
{
    copyText(field, N, text);
}

// Which texts an entry carries besides the name.
enum class MemberTexts { None, Enterprise, DeviceId };

// Supplied fields of an add-or-update; null: keep what the entry holds.
struct AgentFields
{
    const char* name = nullptr;
    const char* text1 = nullptr;
    const char* text2 = nullptr;
    // The name is already the start of a longer one (it is also cut when it
    // does not fit the entry).
    bool nameCut = false;
};

// Entries fill in the order agents first answered, without gaps. The room
// for all of them is taken at construction, so an entry never moves and
// adding one allocates nothing.
class AgentTableV4
{
public:
    explicit AgentTableV4(std::size_t capacity = kMaxAgents);
    void clear();
    // False when the table is full and the address is not in it.
    bool addOrUpdate(const char* address, MemberTexts kind, const AgentFields& fields);
    // The entries in use, in table order.
    std::span<const AGENT_INFO> entries() const { return m_entries; }
    // Whether the name of entry `index` is the start of a longer one.
    bool nameCut(std::size_t index) const { return m_nameCut[index] != 0; }
    std::size_t capacity() const { return m_capacity; }

private:
    std::mutex m_lock;
    std::size_t m_capacity;
    std::vector<AGENT_INFO> m_entries;
    std::vector<char> m_nameCut; // beside the entries: their layout is the exports'
};

class AgentTableV6
{
public:
    explicit AgentTableV6(std::size_t capacity = kMaxAgents);
    void clear();
    // `onlyAdd`: an address already present is left as it is.
    bool addOrUpdate(const in6_addr& address, int scope, MemberTexts kind, const AgentFields& fields,
                     bool onlyAdd = false);
    // The entry of the address, or null.
    AGENT_INFO_V6* find(const in6_addr& address);
    bool empty();
    std::span<const AGENT_INFO_V6> entries() const { return m_entries; }
    bool nameCut(std::size_t index) const { return m_nameCut[index] != 0; }
    std::size_t capacity() const { return m_capacity; }

private:
    std::mutex m_lock;
    std::size_t m_capacity;
    std::vector<AGENT_INFO_V6> m_entries;
    std::vector<char> m_nameCut;
};

} // namespace prnnet
