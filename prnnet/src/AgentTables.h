// The library's two agent tables (IPv4 and IPv6), each with its own lock.
#pragma once

#include "DiscoveryLimits.h"
#include "prnnet/prnnet.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <netinet/in.h>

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

} // namespace prnnet
