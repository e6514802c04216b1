#include "platform/Printers.h"

#include <cstdlib>
#include <cups/cups.h>
#include <memory>
#include <string_view>
#include <strings.h>

namespace platform {

namespace {

struct HttpClose
{
    void operator()(http_t* http) const { httpClose(http); }
};
struct IppDelete
{
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Http = std::unique_ptr<http_t, HttpClose>;
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// Bounds the connect and every exchange: the scheduler is local, so a silent
// one is a stuck one.
constexpr int kTimeoutMs = 10000;

Http connectTo(const std::string& server)
{
    // cupsServer() has already split a port off into ippPort().
    std::string host = server.empty() ? cupsServer() : server;
    int port = ippPort();
    if (!server.empty() && host.front() != '/') {
        // "host:port" as CUPS_SERVER writes it; a bracketed IPv6 address keeps its colons.
        const auto colon = host.rfind(':');
        if (colon != std::string::npos && colon > 0 && (host.find(':') == colon || host[colon - 1] == ']')) {
            port = std::atoi(host.c_str() + colon + 1);
            host.resize(colon);
        }
    }
    return Http(
        httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1, kTimeoutMs, nullptr));
}

const char* textOf(ipp_attribute_t* attr)
{
    const char* s = attr ? ippGetString(attr, 0, nullptr) : nullptr;
    return s ? s : "";
}

} // namespace

std::optional<std::vector<LocalPrinter>> localPrinters(const std::string& server)
{
    Http http = connectTo(server);
    if (!http)
        return std::nullopt;
    httpSetTimeout(http.get(), kTimeoutMs / 1000.0, nullptr, nullptr);

    static const char* const kAttributes[] = { "printer-name", "printer-make-and-model", "device-uri" };
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    // Installed queues only: not classes, not queues of other hosts.
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_ENUM, "printer-type", 0);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_ENUM, "printer-type-mask",
                  CUPS_PRINTER_CLASS | CUPS_PRINTER_REMOTE);
    // cupsDoRequest frees the request.
    Ipp response(cupsDoRequest(http.get(), request, "/"));
    if (!response)
        return std::nullopt;
    const ipp_status_t status = ippGetStatusCode(response.get());
    if (status == IPP_STATUS_ERROR_NOT_FOUND)
        return std::vector<LocalPrinter> {}; // the scheduler's answer when it has no queue
    if (status > IPP_STATUS_OK_CONFLICTING)
        return std::nullopt;

    // One printer per group of printer attributes, in the order the scheduler sent them.
    std::vector<LocalPrinter> printers;
    LocalPrinter current;
    bool inPrinter = false;
    auto flush = [&] {
        if (inPrinter && !current.name.empty())
            printers.push_back(std::move(current));
        current = LocalPrinter {};
        inPrinter = false;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response.get()); a; a = ippNextAttribute(response.get())) {
        if (ippGetGroupTag(a) != IPP_TAG_PRINTER) {
            flush();
            continue;
        }
        inPrinter = true;
        const char* name = ippGetName(a);
        if (!name)
            continue;
        if (std::string_view(name) == "printer-name")
            current.name = textOf(a);
        else if (std::string_view(name) == "printer-make-and-model")
            current.driverName = textOf(a);
        else if (std::string_view(name) == "device-uri")
            current.portName = textOf(a);
    }
    flush();
    return printers;
}

bool isUsbPort(const std::string& portName)
{
    return portName.size() >= 4 && ::strncasecmp(portName.c_str(), "usb:", 4) == 0;
}

} // namespace platform
