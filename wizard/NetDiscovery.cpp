/*
 * Finds network printers and reads their status through the bound library functions, blocking the
 * calling thread until done. RunDiscovery points a thread-local pointer at its own tables; the
 * library's callbacks then drop repeats, cut the texts and store the answers there. ReadStatuses
 * spreads its reads over ForEachParallel, whose threads draw item numbers from one shared counter,
 * and the results keep the order of the addresses. A missing bound function gives empty tables or
 * entries left unread, not an error.
 */
#include "NetDiscovery.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

namespace wizard {

namespace {

// The library's callbacks carry no context; they run on the thread that
// called the discovery, which points them at its own tables.
thread_local DiscoveryTables* t_tables = nullptr;

void OnAgentFoundV4(const char* address, const char* name, const char* firmware, const char* variant)
{
    if (!t_tables || !address)
        return;
    // Cut before the comparison, so repeats are judged by the text that is stored.
    const QByteArray text = CutUtf8(address, 15);
    auto& table = t_tables->v4;
    if (std::any_of(table.begin(), table.end(), [&](const FoundV4& f) { return f.address == text; }))
        return;
    if (static_cast<int>(table.size()) >= kMaxDiscoveryResults)
        return;
    table.push_back({ text, CutUtf8(name, 31), CutUtf8(firmware, 31), CutUtf8(variant, 31) });
}

void OnAgentFoundV6(const unsigned char* address, int scope, const char* name, const char* firmware,
                    const char* variant)
{
    if (!t_tables || !address)
        return;
    FoundV6 found;
    std::memcpy(found.address.data(), address, found.address.size());
    auto& table = t_tables->v6;
    // The scope is not compared: the same 16 bytes met again under another scope keep the first
    // entry and its scope.
    if (std::any_of(table.begin(), table.end(), [&](const FoundV6& f) { return f.address == found.address; }))
        return;
    if (static_cast<int>(table.size()) >= kMaxDiscoveryResults)
        return;
    found.scope = static_cast<uint32_t>(scope);
    found.name = CutUtf8(name, 63);
    found.firmware = CutUtf8(firmware, 31);
    found.variant = CutUtf8(variant, 31);
    table.push_back(std::move(found));
}

} // namespace

QByteArray CutUtf8(const char* text, int maxBytes)
{
    if (!text || maxBytes <= 0)
        return {};
    // Looks one byte past the limit, enough to tell a text that fits exactly from one that must be
    // cut.
    const auto len = static_cast<int>(strnlen(text, static_cast<size_t>(maxBytes) + 1));
    if (len <= maxBytes)
        return QByteArray(text, len);
    // text[n] is the first byte left out. With a limit of 2, the bytes 61 C3 A9 start at n = 2 on
    // A9, a continuation byte, and step back to C3, so only 61 is returned.
    int n = maxBytes;
    // Back to the start of the character that would be cut.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
        --n;
    return QByteArray(text, n);
}

DiscoveryTables RunDiscovery(const BoundFunctions& bound, const DiscoveryRequest& r)
{
    DiscoveryTables tables;
    if (!bound.FindSnmpAgentProEx1)
        return tables;
    t_tables = &tables;
    bound.FindSnmpAgentProEx1(r.community.constData(), r.broadcast, r.ipv4Destination.constData(),
                              r.ipv6Host.constData(), r.sendCount, r.sendPauseMs, r.waitMs, r.passes,
                              r.sysOids.constData(), r.collectV4 ? OnAgentFoundV4 : nullptr,
                              r.collectV6 ? OnAgentFoundV6 : nullptr);
    // Cleared so that the pointer does not outlast this function's local tables.
    t_tables = nullptr;
    return tables;
}

QString FormatIPv6Address(const std::array<unsigned char, 16>& address, uint32_t scope)
{
    enum class Run { Before, Inside, After };
    Run state = Run::Before;
    QString out;
    const auto high = [&](int i) { return address[2 * static_cast<size_t>(i)]; };
    const auto low = [&](int i) { return address[2 * static_cast<size_t>(i) + 1]; };
    const auto group = [&](int i) {
        return QStringLiteral("%1%2")
            .arg(high(i), 2, 16, QLatin1Char('0'))
            .arg(low(i), 2, 16, QLatin1Char('0'));
    };
    // Seven zero groups and a 1 give "::0001": group 0 writes both colons, groups 1 to 6 nothing,
    // group 7 its digits. A zero group met after the first run is written out as 0000.
    for (int i = 0; i < 8; ++i) {
        const bool zero = high(i) == 0 && low(i) == 0;
        switch (state) {
        case Run::Before:
            if (zero) {
                out += i == 0 ? QStringLiteral("::") : QStringLiteral(":");
                state = Run::Inside;
            } else {
                out += group(i);
                if (i < 7)
                    out += QLatin1Char(':');
            }
            break;
        case Run::Inside:
            if (!zero) {
                out += group(i);
                if (i < 7)
                    out += QLatin1Char(':');
                state = Run::After;
            }
            break;
        case Run::After:
            out += group(i);
            if (i < 7)
                out += QLatin1Char(':');
            break;
        }
    }
    if (scope > 0)
        out += QStringLiteral("%%1").arg(scope);
    return out;
}

void ForEachParallel(size_t count, int parallel, const std::function<void(size_t)>& fn)
{
    // With no items, threads - 1 below would wrap round to a huge size.
    if (count == 0)
        return;
    std::atomic<size_t> next { 0 };
    const auto work = [&] {
        for (size_t i = next++; i < count; i = next++)
            fn(i);
    };
    const size_t threads = std::min(count, static_cast<size_t>(std::max(1, parallel)));
    // Declared after `next`, which the helpers use by reference, so they are joined before it
    // goes.
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    try {
        for (size_t t = 1; t < threads; ++t)
            helpers.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer helpers than asked for: every item still runs.
    }
    work();
} // the helpers are joined here

std::vector<StatusRead> ReadStatuses(const BoundFunctions& bound, const std::vector<QByteArray>& addresses,
                                     const QByteArray& community, int parallel)
{
    // One slot per address, made up front: each call writes its own slot, so the threads need no
    // lock.
    std::vector<StatusRead> results(addresses.size());
    if (!bound.NetworkReadStatusV3)
        return results;
    ForEachParallel(addresses.size(), parallel, [&](size_t i) {
        StatusRead& r = results[i];
        r.read
            = bound.NetworkReadStatusV3(addresses[i].constData(), community.constData(), 3, &r.status) != 0;
    });
    return results;
}

} // namespace wizard
