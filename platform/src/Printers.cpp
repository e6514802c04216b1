/*
 * Asks a CUPS scheduler for its printer queues and turns the flat attribute list of the reply into
 * one record per printer. No value means that the library, the connection or the request failed,
 * while an empty list means the scheduler has no matching queue. A separate check tells from a
 * port name whether a printer is on USB.
 */
#include "platform/Printers.h"

#include "platform/CupsClient.h"

#include <string_view>
#include <strings.h>

namespace platform {

namespace {

using cups::Connection;
using cups::Ipp;
using cups::Library;

// A missing attribute or one without a text value gives an empty string, so the result can go
// straight into a std::string.
const char* textOf(const Library& cups, ipp_attribute_t* attr)
{
    const char* s = attr ? cups.ippGetString(attr, 0, nullptr) : nullptr;
    return s ? s : "";
}

} // namespace

std::optional<std::vector<LocalPrinter>> localPrinters(const std::string& server)
{
    const Library cups;
    if (!cups.loaded())
        return std::nullopt;
    const Connection scheduler(cups, server);
    if (!scheduler.connected())
        return std::nullopt;

    static const char* const kAttributes[] = { "printer-name", "printer-make-and-model", "device-uri" };
    ipp_t* request = cups.ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    cups.ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                       static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
    cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                      cups.cupsUser());
    // Installed queues only: not classes, not queues of other hosts.
    cups.ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_ENUM, "printer-type", 0);
    // The mask selects the bits to compare and printer-type gives their required value, 0. A queue
    // with either the class or the remote bit set is therefore left out.
    cups.ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_ENUM, "printer-type-mask",
                       CUPS_PRINTER_CLASS | CUPS_PRINTER_REMOTE);
    const Ipp response = scheduler.request(request);
    if (!response)
        return std::nullopt;
    const ipp_status_t status = cups.ippGetStatusCode(response.get());
    if (status == IPP_STATUS_ERROR_NOT_FOUND)
        return std::vector<LocalPrinter> {}; // the scheduler's answer when it has no queue
    // Successful IPP codes run from 0 up to this one, so a reply with ignored or substituted
    // attributes is still used.
    if (status > IPP_STATUS_OK_CONFLICTING)
        return std::nullopt;

    // One printer per group of printer attributes, in the order the scheduler sent them.
    std::vector<LocalPrinter> printers;
    LocalPrinter current;
    bool inPrinter = false;
    // Closes the group being collected. A group without a printer name is dropped, and current is
    // reset so that no field carries over to the next printer.
    auto flush = [&] {
        if (inPrinter && !current.name.empty())
            printers.push_back(std::move(current));
        current = LocalPrinter {};
        inPrinter = false;
    };
    for (ipp_attribute_t* a = cups.ippFirstAttribute(response.get()); a;
         a = cups.ippNextAttribute(response.get())) {
        // CUPS separates neighbouring printer groups with an attribute outside any group, which is
        // what ends one printer and lets the next begin.
        if (cups.ippGetGroupTag(a) != IPP_TAG_PRINTER) {
            flush();
            continue;
        }
        inPrinter = true;
        const char* name = cups.ippGetName(a);
        if (!name)
            continue;
        if (std::string_view(name) == "printer-name")
            current.name = textOf(cups, a);
        else if (std::string_view(name) == "printer-make-and-model")
            current.driverName = textOf(cups, a);
        else if (std::string_view(name) == "device-uri")
            current.portName = textOf(cups, a);
    }
    // The last group may have nothing after it, so it is stored here.
    flush();
    return printers;
}

bool isUsbPort(const std::string& portName)
{
    return portName.size() >= 4 && ::strncasecmp(portName.c_str(), "usb:", 4) == 0;
}

} // namespace platform
