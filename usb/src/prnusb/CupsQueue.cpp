#include "CupsQueue.h"

#include <platform/CupsClient.h>

namespace prnusb {

std::optional<std::string> queueDeviceUri(const std::string& queueName)
{
    if (queueName.empty())
        return std::nullopt;
    const platform::cups::Library cups;
    if (!cups.loaded())
        return std::nullopt;
    // Ask for the one attribute; a destination list would not carry it for
    // every queue.
    char uri[HTTP_MAX_URI];
    if (cups.httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                              "/printers/%s", queueName.c_str())
        < HTTP_URI_STATUS_OK)
        return std::nullopt;
    // The same bounded connection as the program's queue list: a scheduler
    // that accepts and never answers must not hold the caller for a minute.
    const platform::cups::Connection scheduler(cups);
    if (!scheduler.connected())
        return std::nullopt;
    ipp_t* request = cups.ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                      "device-uri");
    const platform::cups::Ipp response = scheduler.request(request);
    if (!response || cups.ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING)
        return std::nullopt;
    ipp_attribute_t* attr = cups.ippFindAttribute(response.get(), "device-uri", IPP_TAG_URI);
    const char* value = attr ? cups.ippGetString(attr, 0, nullptr) : nullptr;
    if (!value)
        return std::nullopt;
    return std::string(value);
}

} // namespace prnusb
