// Socket addresses of the simulated printers: parsing the configured texts,
// the interface that carries an address, and bound sockets.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <optional>
#include <platform/UniqueFd.h>
#include <string>
#include <sys/socket.h>

namespace prnsim {

struct Address
{
    std::string text; // as configured, without the port
    sockaddr_storage ss {};
    socklen_t len = 0;
    unsigned ifindex = 0; // interface carrying the address; 0 for a wildcard
    in_addr_t broadcast = 0; // IPv4: the subnet's broadcast address on that interface, 0 if none

    int family() const { return ss.ss_family; }
    bool wildcard() const;
    uint16_t port() const;
    void setPort(uint16_t port);
    const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// "127.0.0.1:161", "[fe80::2%3]:161".
std::string sockaddrText(const sockaddr_storage& ss);

// "127.0.0.1", "::1", "[fd77::2]", "fe80::1%lab1"; nullopt when it is none
// of these (or names an interface that does not exist).
std::optional<Address> parseAddress(const std::string& text);

// Same address and port.
bool sameSender(const sockaddr_storage& a, const sockaddr_storage& b);
// True when the sender is this host itself.
bool isLocalSender(const sockaddr_storage& peer);

// A non-blocking socket bound to the address (IPv6 sockets IPv6 only);
// updates the address's port when it was 0. An invalid descriptor and the
// reason in `error` when that fails.
platform::UniqueFd bindSocket(Address& a, int type, bool reuse, std::string& error);

} // namespace prnsim
