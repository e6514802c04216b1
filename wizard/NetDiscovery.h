// The blocking work of the network list: discovery through the bound
// FindSnmpAgentProEx1 and the status reads of the printers it found. Plain
// functions with no window in sight, so the page can run them on a worker
// thread (and the benchmark can time them alone).
#pragma once

#include <QByteArray>
#include <QString>
#include <array>
#include <binding/BoundLibraries.h>
#include <cstdint>
#include <functional>
#include <vector>

namespace wizard {

// Each result table holds at most this many printers per discovery.
inline constexpr int kMaxDiscoveryResults = 64;

struct FoundV4
{
    QByteArray address; // up to 15 bytes
    QByteArray name; // up to 31 bytes
    QByteArray firmware; // up to 31 bytes
    QByteArray variant; // up to 31 bytes
};

struct FoundV6
{
    std::array<unsigned char, 16> address {}; // network order
    uint32_t scope = 0;
    QByteArray name; // up to 63 bytes
    QByteArray firmware; // up to 31 bytes
    QByteArray variant; // up to 31 bytes
};

struct DiscoveryTables
{
    std::vector<FoundV4> v4; // in the order the answers were collected
    std::vector<FoundV6> v6;
};

// The arguments of one FindSnmpAgentProEx1 call.
struct DiscoveryRequest
{
    QByteArray community;
    int broadcast = 0;
    QByteArray ipv4Destination;
    QByteArray ipv6Host;
    int sendCount = 1;
    int sendPauseMs = 0;
    int waitMs = 2000;
    int passes = 1;
    QByteArray sysOids; // each identifier ended by a zero byte, the list by one more
    bool collectV4 = true;
    bool collectV6 = true;
};

// Runs the discovery on the calling thread and returns what its callbacks
// collected: a printer that answers twice (same IPv4 text, same 16 IPv6
// bytes) is kept once, and each table stops at kMaxDiscoveryResults.
DiscoveryTables RunDiscovery(const BoundFunctions& bound, const DiscoveryRequest& request);

// Lower-case text of an IPv6 address with every group written as four digits
// and only the first run of zero groups shortened ("fe80::0211:22ff:fe33:4455");
// "%scope" follows when the scope is above 0.
QString FormatIPv6Address(const std::array<unsigned char, 16>& address, uint32_t scope);

struct StatusRead
{
    bool read = false;
    PRINTER_STATUS status {};
};

// NetworkReadStatusV3 (3 tries) for every address, at most `parallel` at once
// (at least 1); the results are in the order of `addresses`.
std::vector<StatusRead> ReadStatuses(const BoundFunctions& bound, const std::vector<QByteArray>& addresses,
                                     const QByteArray& community, int parallel);

// Runs fn(0) .. fn(count - 1), at most `parallel` at once (the calling thread
// is one of them), and returns when all have run.
void ForEachParallel(size_t count, int parallel, const std::function<void(size_t)>& fn);

// The pool size the page reads with.
inline constexpr int kStatusReadPool = 16;

// At most `maxBytes` bytes of the text, never cutting a UTF-8 character.
QByteArray CutUtf8(const char* text, int maxBytes);

} // namespace wizard
