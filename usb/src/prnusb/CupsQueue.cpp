#include "CupsQueue.h"

#include <cups/cups.h>
#include <memory>

namespace prnusb {

namespace {

struct IppDeleter
{
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};

} // namespace

std::optional<std::string> queueDeviceUri(const std::string& queueName)
{
    if (queueName.empty())
        return std::nullopt;
    // Ask for the one attribute; a destination list would not carry it for
    // every queue.
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    char uri[HTTP_MAX_URI];
    if (httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                         queueName.c_str())
        < HTTP_URI_STATUS_OK) {
        ippDelete(request);
        return std::nullopt;
    }
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "device-uri");
    std::unique_ptr<ipp_t, IppDeleter> response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"));
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING)
        return std::nullopt;
    ipp_attribute_t* attr = ippFindAttribute(response.get(), "device-uri", IPP_TAG_URI);
    const char* value = attr ? ippGetString(attr, 0, nullptr) : nullptr;
    if (!value)
        return std::nullopt;
    return std::string(value);
}

} // namespace prnusb
