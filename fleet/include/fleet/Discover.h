// Discovery for the fleet: every printer of the family that answers on the
// local IPv4 and IPv6 links, each family listed on its own.
#pragma once

#include <QByteArray>
#include <string>
#include <vector>

namespace fleet {

struct DiscoverySettings
{
    std::string community;
    QByteArray sysOids; // multi-string
    int count = 1;
    int interval = 0;
    int wait = 2000;
    int passes = 1;
};

struct DiscoveredPrinter
{
    std::string address; // numeric, an IPv6 link-local one with "%scope"
    int family = 4;
    std::string name, firmware, variant;
};

std::vector<DiscoveredPrinter> discoverPrinters(const DiscoverySettings& how);

} // namespace fleet
