// The network list's refresh on the virtual printer LAN: discovery, then the
// status reads of every row, read one by one (each silent printer costs its
// three tries, about 6 s) against the page's bounded pool, side by side.
//
//   prnrefreshbench [--runs N] [--wait MS] [--pool N]
//
// It broadcasts and multicasts: run it only on the LAN (lab/lan/lab.sh),
// which it checks through PRNLAB.
#include "NetDiscovery.h"

#include <binding/BoundLibraries.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

struct Run
{
    // Covers discovery and all status reads, so the discovery wait is included; main subtracts it
    // before judging.
    double seconds = 0;
    size_t rows = 0;
    size_t unread = 0;
};

// Times one whole refresh: discovery first, then a status read of each address found, with `pool`
// as the limit handed to ReadStatuses. A pool of 1 gives the one-by-one figure.
Run refresh(const BoundFunctions& f, int waitMs, int pool)
{
    wizard::DiscoveryRequest r;
    r.community = "public";
    r.broadcast = 1;
    r.ipv4Destination = "255.255.255.255";
    r.waitMs = waitMs;
    // The explicit length keeps the two zero bytes that end the list: 21 characters + 2 = 23.
    // Without it QByteArray would stop at the first zero.
    r.sysOids = QByteArray("1.3.6.1.4.1.32473.1.2\0\0", 23);
    const auto start = Clock::now();
    const wizard::DiscoveryTables tables = wizard::RunDiscovery(f, r);
    std::vector<QByteArray> addresses;
    // A printer found over both IPv6 and IPv4 gives two addresses, hence two reads and two rows.
    for (const auto& v6 : tables.v6)
        addresses.push_back(wizard::FormatIPv6Address(v6.address, v6.scope).toUtf8());
    for (const auto& v4 : tables.v4)
        addresses.push_back(v4.address);
    const auto reads = wizard::ReadStatuses(f, addresses, r.community, pool);
    Run run;
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.rows = reads.size();
    for (const auto& read : reads)
        run.unread += read.read ? 0 : 1;
    return run;
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 1;
    int waitMs = 2000;
    int pool = wizard::kStatusReadPool;
    // Arguments are taken in name and value pairs, so a last name without a value is ignored: with
    // "--runs 3 --pool" only runs changes.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        // Text that is not a number gives 0, which the limits below turn into 1 run or a pool of
        // 1, but a wait of 0 ms.
        const int v = std::atoi(argv[i + 1]);
        if (a == "--runs")
            runs = std::max(1, v);
        else if (a == "--wait")
            waitMs = std::max(0, v);
        else if (a == "--pool")
            pool = std::max(1, v);
    }
    const char* lab = std::getenv("PRNLAB");
    if (!lab || std::strcmp(lab, "1") != 0) {
        std::fprintf(stderr, "prnrefreshbench: runs on the printer LAN only (lab/lan/lab.sh)\n");
        return 2;
    }
    BoundLibraries libraries;
    libraries.Bind();
    const BoundFunctions& f = libraries.functions();
    // refresh needs both functions, one for discovery and one for the status reads, so stop before
    // any timing.
    if (!f.FindSnmpAgentProEx1 || !f.NetworkReadStatusV3) {
        std::fprintf(stderr, "prnrefreshbench: libprnnet.so not found beside the program\n");
        return 2;
    }
    const double wait = waitMs / 1000.0;
    std::printf("refresh of %s printers on the LAN, discovery wait %.1f s, %d run(s) each\n",
                std::getenv("PRNLAB_PRINTERS"), wait, runs);
    bool met = true;
    for (int i = 0; i < runs; ++i) {
        // Each refresh does its own discovery, so the two row counts can differ when a reply is
        // missed.
        const Run one = refresh(f, waitMs, 1);
        const Run pooled = refresh(f, waitMs, pool);
        std::printf("  one by one : %6.2f s = wait + %5.2f s  (%zu rows, %zu not read)\n", one.seconds,
                    one.seconds - wait, one.rows, one.unread);
        std::printf("  pool of %-3d: %6.2f s = wait + %5.2f s  (%zu rows, %zu not read)  %.1fx faster\n",
                    pool, pooled.seconds, pooled.seconds - wait, pooled.rows, pooled.unread,
                    pooled.seconds > 0 ? one.seconds / pooled.seconds : 0.0);
        // One bad round fails the whole bench. With a 2000 ms wait the pooled refresh may last 8.5
        // s in total, and it must match the other's rows and unread count, so speed gained by
        // losing printers does not pass.
        met = met && pooled.seconds - wait <= 6.5 && one.rows == pooled.rows && one.unread == pooled.unread;
    }
    std::printf("target (pool: wait + 6.5 s at most, same rows): %s\n", met ? "met" : "MISSED");
    return met ? 0 : 1;
}
