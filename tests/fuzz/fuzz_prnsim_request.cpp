// Feeds arbitrary datagrams to the simulator's SNMP request parser and to the
// whole agent path (parse, look up, build the reply) of a default printer.
#include "prnsim/Agent.h"
#include "prnsim/PrinterModel.h"
#include "prnsim/Snmp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> bytes(data, size);
    const auto message = prnsim::snmp::parseMessage(bytes);
    if (message) {
        // What parses must build back into something that parses the same.
        const auto again = prnsim::snmp::parseMessage(prnsim::snmp::buildMessage(*message));
        if (!again || again->bindings.size() != message->bindings.size()
            || again->requestId != message->requestId)
            std::abort();
    }
    prnsim::PrinterModel printer(prnsim::PrinterSettings {}, 0);
    prnsim::AgentOptions options = printer.agentOptions();
    const auto reply = prnsim::answerDatagram(bytes, printer, options);
    if (reply && reply->size() > prnsim::snmp::kMaxMessageSize)
        std::abort();
    // Every community is accepted for writing, so sets reach the object table too.
    options.writeCommunity = message ? message->community : options.writeCommunity;
    prnsim::answerDatagram(bytes, printer, options);
    return 0;
}
