#include "platform/Printers.h"

#include <cstdlib>
#include <cups/cups.h>
#include <dlfcn.h>
#include <memory>
#include <string_view>
#include <strings.h>

namespace platform {

namespace {

// The functions of libcups this file uses.
#define PRNFLASH_CUPS_FUNCTIONS(X)                                                                           \
    X(cupsDoRequest)                                                                                         \
    X(cupsEncryption)                                                                                        \
    X(cupsServer)                                                                                            \
    X(cupsUser)                                                                                              \
    X(httpClose)                                                                                             \
    X(httpConnect2)                                                                                          \
    X(httpSetTimeout)                                                                                        \
    X(ippAddInteger)                                                                                         \
    X(ippAddString)                                                                                          \
    X(ippAddStrings)                                                                                         \
    X(ippDelete)                                                                                             \
    X(ippFirstAttribute)                                                                                     \
    X(ippGetGroupTag)                                                                                        \
    X(ippGetName)                                                                                            \
    X(ippGetStatusCode)                                                                                      \
    X(ippGetString)                                                                                          \
    X(ippNewRequest)                                                                                         \
    X(ippNextAttribute)                                                                                      \
    X(ippPort)

// libcups, opened when the queues are read rather than linked: it brings TLS,
// Kerberos and DNS-SD libraries along, which cost every start of the program
// several milliseconds although most runs never read a queue. Once loaded it
// stays (RTLD_NODELETE): it keeps per-thread state that must not outlive its code.
class Cups
{
public:
    Cups()
        : m_handle(::dlopen("libcups.so.2", RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE))
    {
        if (!m_handle)
            return;
        m_ok = true;
// The names are declarators and function names here, never expressions, so
// they cannot be put in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define PRNFLASH_CUPS_BIND(name)                                                                             \
    name = reinterpret_cast<decltype(&::name)>(::dlsym(m_handle, #name));                                    \
    m_ok = m_ok && name != nullptr;
        PRNFLASH_CUPS_FUNCTIONS(PRNFLASH_CUPS_BIND)
#undef PRNFLASH_CUPS_BIND
        // NOLINTEND(bugprone-macro-parentheses)
    }
    ~Cups()
    {
        if (m_handle)
            ::dlclose(m_handle);
    }
    Cups(const Cups&) = delete;
    Cups& operator=(const Cups&) = delete;
    bool loaded() const
    {
        return m_ok;
    }

    // NOLINTNEXTLINE(bugprone-macro-parentheses)
#define PRNFLASH_CUPS_MEMBER(name) decltype(&::name) name = nullptr;
    PRNFLASH_CUPS_FUNCTIONS(PRNFLASH_CUPS_MEMBER)
#undef PRNFLASH_CUPS_MEMBER

private:
    void* m_handle;
    bool m_ok = false;
};

struct HttpClose
{
    const Cups* cups;
    void operator()(http_t* http) const { cups->httpClose(http); }
};
struct IppDelete
{
    const Cups* cups;
    void operator()(ipp_t* ipp) const { cups->ippDelete(ipp); }
};
using Http = std::unique_ptr<http_t, HttpClose>;
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// Bounds the connect and every exchange: the scheduler is local, so a silent
// one is a stuck one.
constexpr int kTimeoutMs = 10000;

Http connectTo(const Cups& cups, const std::string& server)
{
    // cupsServer() has already split a port off into ippPort().
    std::string host = server.empty() ? cups.cupsServer() : server;
    int port = cups.ippPort();
    if (!server.empty() && host.front() != '/') {
        // "host:port" as CUPS_SERVER writes it; a bracketed IPv6 address keeps its colons.
        const auto colon = host.rfind(':');
        if (colon != std::string::npos && colon > 0 && (host.find(':') == colon || host[colon - 1] == ']')) {
            port = std::atoi(host.c_str() + colon + 1);
            host.resize(colon);
        }
    }
    return Http(cups.httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cups.cupsEncryption(), 1,
                                  kTimeoutMs, nullptr),
                HttpClose { &cups });
}

const char* textOf(const Cups& cups, ipp_attribute_t* attr)
{
    const char* s = attr ? cups.ippGetString(attr, 0, nullptr) : nullptr;
    return s ? s : "";
}

} // namespace

std::optional<std::vector<LocalPrinter>> localPrinters(const std::string& server)
{
    const Cups cups;
    if (!cups.loaded())
        return std::nullopt;
    Http http = connectTo(cups, server);
    if (!http)
        return std::nullopt;
    cups.httpSetTimeout(http.get(), kTimeoutMs / 1000.0, nullptr, nullptr);

    static const char* const kAttributes[] = { "printer-name", "printer-make-and-model", "device-uri" };
    ipp_t* request = cups.ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    cups.ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                       static_cast<int>(std::size(kAttributes)), nullptr, kAttributes);
    cups.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                      cups.cupsUser());
    // Installed queues only: not classes, not queues of other hosts.
    cups.ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_ENUM, "printer-type", 0);
    cups.ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_ENUM, "printer-type-mask",
                       CUPS_PRINTER_CLASS | CUPS_PRINTER_REMOTE);
    // cupsDoRequest frees the request.
    Ipp response(cups.cupsDoRequest(http.get(), request, "/"), IppDelete { &cups });
    if (!response)
        return std::nullopt;
    const ipp_status_t status = cups.ippGetStatusCode(response.get());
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
    for (ipp_attribute_t* a = cups.ippFirstAttribute(response.get()); a;
         a = cups.ippNextAttribute(response.get())) {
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
    flush();
    return printers;
}

bool isUsbPort(const std::string& portName)
{
    return portName.size() >= 4 && ::strncasecmp(portName.c_str(), "usb:", 4) == 0;
}

} // namespace platform
