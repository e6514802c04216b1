/*
 * Keeps the discovered agents in tables searched linearly by address: a known address has its
 * supplied fields overwritten, a new one is appended until the capacity is reached. Entries and
 * their name-cut flags sit in two parallel vectors that grow and clear together under the table's
 * lock, so one index serves both.
 */
#include "AgentTables.h"

#include <cstring>

namespace prnnet {

namespace {

void storeTexts(char* text1, std::size_t size1, char* text2, std::size_t size2, const AgentFields& fields)
{
    if (fields.text1)
        copyText(text1, size1, fields.text1);
    if (fields.text2)
        copyText(text2, size2, fields.text2);
}

template<class Entry> void storeFields(Entry& e, char& nameCut, MemberTexts kind, const AgentFields& fields)
{
    if (fields.name) {
        copyText(e.name, fields.name);
        // A name that leaves no room for its NUL counts as cut: in a field of 32 bytes, 31
        // characters fit whole and 32 set the flag. Without a supplied name, the old name and its
        // flag both stay.
        nameCut = fields.nameCut || strnlen(fields.name, sizeof e.name) >= sizeof e.name ? 1 : 0;
    }
    if (kind == MemberTexts::Enterprise)
        storeTexts(e.texts.ex1.firmware, sizeof e.texts.ex1.firmware, e.texts.ex1.variant,
                   sizeof e.texts.ex1.variant, fields);
    else if (kind == MemberTexts::DeviceId)
        storeTexts(e.texts.ex2.manufacturer, sizeof e.texts.ex2.manufacturer, e.texts.ex2.model,
                   sizeof e.texts.ex2.model, fields);
}

} // namespace

void copyText(char* field, std::size_t size, const char* text)
{
    // With a size of 0, size - 1 would wrap to the largest value and the NUL would land outside
    // the field.
    if (size == 0)
        return;
    // Size 8 and a text of 10 characters give n = 7, with the NUL at index 7. A null text empties
    // the field.
    const std::size_t n = text ? strnlen(text, size - 1) : 0;
    if (n > 0)
        std::memcpy(field, text, n);
    field[n] = '\0';
}

AgentTableV4::AgentTableV4(std::size_t capacity)
    : m_capacity(capacity)
{
    m_entries.reserve(capacity);
    m_nameCut.reserve(capacity);
}

void AgentTableV4::clear()
{
    const std::lock_guard guard(m_lock);
    m_entries.clear();
    m_nameCut.clear();
}

bool AgentTableV4::addOrUpdate(const char* address, MemberTexts kind, const AgentFields& fields)
{
    const std::lock_guard guard(m_lock);
    // A linear walk: the bound keeps it short beside the listening time.
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (std::strncmp(m_entries[i].address, address, sizeof m_entries[i].address) == 0) {
            storeFields(m_entries[i], m_nameCut[i], kind, fields);
            return true;
        }
    }
    // Growing past the reserved capacity would move the entries, so a full table refuses new
    // addresses but still updates known ones.
    if (m_entries.size() >= m_capacity)
        return false;
    AGENT_INFO& e = m_entries.emplace_back();
    e.inUse = 1;
    copyText(e.address, address);
    storeFields(e, m_nameCut.emplace_back(0), kind, fields);
    return true;
}

AgentTableV6::AgentTableV6(std::size_t capacity)
    : m_capacity(capacity)
{
    m_entries.reserve(capacity);
    m_nameCut.reserve(capacity);
}

void AgentTableV6::clear()
{
    const std::lock_guard guard(m_lock);
    m_entries.clear();
    m_nameCut.clear();
}

bool AgentTableV6::addOrUpdate(const in6_addr& address, int scope, MemberTexts kind,
                               const AgentFields& fields, bool onlyAdd)
{
    const std::lock_guard guard(m_lock);
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        // The scope is not part of the key: an address seen again with another scope keeps the
        // first one.
        if (std::memcmp(m_entries[i].address, address.s6_addr, sizeof m_entries[i].address) == 0) {
            if (!onlyAdd)
                storeFields(m_entries[i], m_nameCut[i], kind, fields);
            return true;
        }
    }
    if (m_entries.size() >= m_capacity)
        return false;
    AGENT_INFO_V6& e = m_entries.emplace_back();
    e.inUse = 1;
    std::memcpy(e.address, address.s6_addr, sizeof e.address);
    e.scope = scope;
    storeFields(e, m_nameCut.emplace_back(0), kind, fields);
    return true;
}

// The pointer is used after the lock is released; it stays valid until clear(), because entries
// never move.
AGENT_INFO_V6* AgentTableV6::find(const in6_addr& address)
{
    const std::lock_guard guard(m_lock);
    for (AGENT_INFO_V6& e : m_entries) {
        if (std::memcmp(e.address, address.s6_addr, sizeof e.address) == 0)
            return &e;
    }
    return nullptr;
}

bool AgentTableV6::empty()
{
    const std::lock_guard guard(m_lock);
    return m_entries.empty();
}

} // namespace prnnet
