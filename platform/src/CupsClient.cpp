#include "platform/CupsClient.h"

#include <cstdlib>
#include <dlfcn.h>

namespace platform::cups {

Library::Library()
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

Library::~Library()
{
    if (m_handle)
        ::dlclose(m_handle);
}

Connection::Connection(const Library& cups, const std::string& server, int timeoutMs)
    : m_cups(cups)
{
    if (!cups.loaded())
        return;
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
    m_http = cups.httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cups.cupsEncryption(), 1, timeoutMs,
                               nullptr);
    // Without a time-out callback an exchange that runs out fails at once
    // rather than asking whether to wait on.
    if (m_http)
        cups.httpSetTimeout(m_http, timeoutMs / 1000.0, nullptr, nullptr);
}

Connection::~Connection()
{
    if (m_http)
        m_cups.httpClose(m_http);
}

Ipp Connection::request(ipp_t* request, const char* resource) const
{
    if (!m_http) {
        if (request && m_cups.loaded())
            m_cups.ippDelete(request);
        return Ipp(nullptr, IppDelete { &m_cups });
    }
    // cupsDoRequest frees the request.
    return Ipp(m_cups.cupsDoRequest(m_http, request, resource), IppDelete { &m_cups });
}

} // namespace platform::cups
