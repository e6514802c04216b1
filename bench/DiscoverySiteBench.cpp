// Discovery of a whole site on the virtual printer LAN: prnnet::discoverAgents
// (the C++ interface, no 64-agent table) run N times; per run, how many of the
// LAN's printers were listed over IPv4, over IPv6 and over either (the two
// families joined by the lab's host number), rows listed twice, and the time.
//
//   prndiscsitebench [--runs N] [--wait MS] [--count N] [--pause MS] [--passes N]
//
// It broadcasts and multicasts: run it only on the LAN (lab/lan/lab.sh),
// which it checks through PRNLAB and PRNLAB_PRINTERS. bench/discovery-site.sh
// runs it with 250 printers.
#include "prnnet/Discover.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

int option(int argc, char** argv, const char* name, int def)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return def;
}

// The lab's host number: the last IPv4 octet, or the last group of fe80::78:h
// (written in decimal).
int hostNumber(const std::string& address)
{
    const auto cut = address.find_last_of(".:");
    return std::atoi(address.c_str() + cut + 1);
}

} // namespace

int main(int argc, char** argv)
{
    const char* lab = std::getenv("PRNLAB");
    const char* printersText = std::getenv("PRNLAB_PRINTERS");
    if (!lab || std::strcmp(lab, "1") != 0 || !printersText) {
        std::fprintf(stderr, "prndiscsitebench: runs only on the printer LAN (lab/lan/lab.sh)\n");
        return 2;
    }
    const auto printers = static_cast<std::size_t>(std::atoi(printersText));
    prnnet::DiscoverOptions options;
    options.sysOids = { "1.3.6.1.4.1.32473.1.2" };
    options.community = "public";
    const int runs = std::clamp(option(argc, argv, "--runs", 20), 1, 100);
    options.waitMs = std::clamp(option(argc, argv, "--wait", 2000), 0, 10000);
    options.sendCount = std::clamp(option(argc, argv, "--count", 1), 1, 10);
    options.sendPauseMs = std::clamp(option(argc, argv, "--pause", 0), 0, 1000);
    options.passes = std::clamp(option(argc, argv, "--passes", 1), 1, 5);

    int complete = 0;
    double worst = 0, total = 0;
    for (int r = 1; r <= runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const auto found = prnnet::discoverAgents(options);
        const double ms
            = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        worst = std::max(worst, ms);
        total += ms;
        std::set<int> v4, v6, either;
        std::size_t rows = 0;
        for (const prnnet::FoundAgent& a : found.value_or(std::vector<prnnet::FoundAgent>())) {
            ++rows;
            (a.family == 4 ? v4 : v6).insert(hostNumber(a.address));
            either.insert(hostNumber(a.address));
        }
        const std::size_t twice = rows - v4.size() - v6.size();
        if (v4.size() == printers && v6.size() == printers && twice == 0)
            ++complete;
        std::printf("run %2d: listed %zu of %zu (IPv4 %zu, IPv6 %zu, rows listed twice %zu), %.0f ms\n", r,
                    either.size(), printers, v4.size(), v6.size(), twice, ms);
        std::fflush(stdout);
    }
    std::printf("discovery-site printers=%zu runs=%d count=%d pause=%d wait=%d passes=%d: complete %d/%d, "
                "duration mean %.0f ms max %.0f ms\n",
                printers, runs, options.sendCount, options.sendPauseMs, options.waitMs, options.passes,
                complete, runs, total / runs, worst);
    return complete == runs ? 0 : 1;
}
