// Discovery completeness and duration on the virtual printer LAN: every run
// of FindSnmpAgentProEx1 should find every printer over IPv4 and IPv6, and a
// call should last its passes x (sending time + wait), no more.
//
//   prndiscbench [--runs N] [--wait MS] [--count N] [--pause MS] [--passes N]
//
// It broadcasts and multicasts: run it only on the LAN (lab/lan/lab.sh),
// which it checks through PRNLAB and PRNLAB_PRINTERS.
#include "prnnet/prnnet.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <set>
#include <string>

namespace {

std::set<std::string> g_v4;
std::set<std::string> g_v6;

void onV4(const char* address, const char*, const char*, const char*)
{
    g_v4.insert(address);
}

void onV6(const unsigned char* address, int, const char*, const char*, const char*)
{
    g_v6.insert(std::string(reinterpret_cast<const char*>(address), 16));
}

// Local addresses the search sends from (as the library counts them).
int localAddresses()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    int n = 0;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr)
            continue;
        if (i->ifa_addr->sa_family == AF_INET
            && reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            ++n;
        if (i->ifa_addr->sa_family == AF_INET6
            && !IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr))
            ++n;
    }
    freeifaddrs(list);
    return n;
}

int option(int argc, char** argv, const char* name, int def)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return def;
}

} // namespace

int main(int argc, char** argv)
{
    const char* lab = std::getenv("PRNLAB");
    const char* printersText = std::getenv("PRNLAB_PRINTERS");
    if (!lab || std::strcmp(lab, "1") != 0 || !printersText) {
        std::fprintf(stderr, "prndiscbench: runs only on the printer LAN (lab/lan/lab.sh)\n");
        return 2;
    }
    const auto printers = static_cast<std::size_t>(std::atoi(printersText));
    const int runs = std::clamp(option(argc, argv, "--runs", 20), 1, 100);
    const int wait = std::clamp(option(argc, argv, "--wait", 2000), 0, 10000);
    const int count = std::clamp(option(argc, argv, "--count", 1), 1, 10);
    const int pause = std::clamp(option(argc, argv, "--pause", 0), 0, 1000);
    const int passes = std::clamp(option(argc, argv, "--passes", 1), 1, 5);
    const char list[] = "1.3.6.1.4.1.32473.1.2\0";

    const double budget = passes * (static_cast<double>(localAddresses()) * count * pause + wait);
    int complete = 0;
    std::size_t fewestV4 = printers, fewestV6 = printers;
    double worst = 0, total = 0;
    for (int r = 0; r < runs; ++r) {
        g_v4.clear();
        g_v6.clear();
        const auto start = std::chrono::steady_clock::now();
        FindSnmpAgentProEx1("public", 1, "255.255.255.255", "", count, pause, wait, passes, list, onV4, onV6);
        const double ms
            = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        worst = std::max(worst, ms);
        total += ms;
        fewestV4 = std::min(fewestV4, g_v4.size());
        fewestV6 = std::min(fewestV6, g_v6.size());
        if (g_v4.size() == printers && g_v6.size() == printers)
            ++complete;
    }
    std::printf("discovery printers=%zu runs=%d count=%d pause=%d wait=%d passes=%d: complete %d/%d, "
                "fewest v4 %zu v6 %zu, duration mean %.0f ms max %.0f ms, max/budget %.3f\n",
                printers, runs, count, pause, wait, passes, complete, runs, fewestV4, fewestV6, total / runs,
                worst, budget > 0 ? worst / budget : 0.0);
    return complete == runs && worst <= budget * 1.05 ? 0 : 1;
}
