// A simulated printer's SNMP side: one socket per configured address, and
// with broadcast on a wildcard listener per address family that hears
// requests sent to 255.255.255.255, a multicast group or (directed-broadcast)
// the subnet's broadcast address.
#pragma once

#include "Address.h"
#include "Loop.h"
#include "prnsim/Config.h"
#include "prnsim/PrinterModel.h"

#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace prnsim {

class SnmpSide
{
public:
    // Binds every socket; with port 0 the first address's port chosen by the
    // system is also the broadcast listeners' port. Throws StartError.
    SnmpSide(Loop& loop, const PrinterSettings& settings, bool reuse);
    ~SnmpSide();
    SnmpSide(const SnmpSide&) = delete;
    SnmpSide& operator=(const SnmpSide&) = delete;

    // Port of the first address (0 when there is none).
    uint16_t firstPort() const;
    // Requests are answered from the model once it is given.
    void start(PrinterModel& model) { m_model = &model; }
    // "<name> snmp <address> <port>" per address.
    std::string endpoints(const std::string& name) const;

private:
    struct Endpoint : Handler
    {
        Endpoint(SnmpSide& s, Address a)
            : side(s)
            , address(std::move(a))
        {
        }
        void onEvents(uint32_t) override { side.readDatagrams(*this); }
        SnmpSide& side;
        Address address;
        platform::UniqueFd fd;
    };

    // Wildcard socket that hears broadcast and multicast requests.
    struct BroadcastSocket : Handler
    {
        BroadcastSocket(SnmpSide& s, int f)
            : side(s)
            , family(f)
        {
        }
        void onEvents(uint32_t) override { side.readBroadcasts(*this); }
        SnmpSide& side;
        int family;
        platform::UniqueFd fd;
        // Requests answered lately, to answer a packet that reaches the host
        // on two interfaces only once.
        struct Receipt
        {
            Clock::time_point at;
            sockaddr_storage sender;
            size_t hash;
            unsigned ifindex;
        };
        std::deque<Receipt> answered;
    };

    void listenForBroadcasts(const std::string& printer, uint16_t port);
    void readDatagrams(Endpoint& ep);
    void readBroadcasts(BroadcastSocket& bs);
    // True when the IPv4 destination is the subnet broadcast address of one
    // of the printer's addresses.
    bool subnetBroadcast(in_addr_t destination) const;
    // The endpoint a request that came in on the interface is answered from.
    const Endpoint* replyEndpoint(int family, unsigned ifindex, const sockaddr_storage& peer) const;
    // `toEveryone`: the request was a broadcast or multicast.
    void answer(int replyFd, std::span<const uint8_t> request, const sockaddr_storage& peer,
                socklen_t peerLen, bool toEveryone);
    void sendReply(int fd, const ber::Bytes& reply, const sockaddr_storage& peer, socklen_t peerLen) const;

    Loop& m_loop;
    bool m_directed = false;
    PrinterModel* m_model = nullptr;
    std::vector<std::unique_ptr<Endpoint>> m_endpoints;
    std::vector<std::unique_ptr<BroadcastSocket>> m_broadcast;
    size_t m_delayed = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace prnsim
