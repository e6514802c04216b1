// The print system's client library (libcups), opened when first needed
// rather than linked, and a connection to its scheduler whose connect and
// every exchange are bounded. The program's queue list and libprnusb's queue
// lookup both ask the scheduler through it.
#pragma once

#include <cups/cups.h>
#include <memory>
#include <string>

namespace platform::cups {

// A local scheduler that says nothing for this long is a stuck one.
constexpr int kTimeoutMs = 10000;

// The functions of libcups its users call.
#define PRNFLASH_CUPS_FUNCTIONS(X)                                                                           \
    X(cupsDoRequest)                                                                                         \
    X(cupsEncryption)                                                                                        \
    X(cupsServer)                                                                                            \
    X(cupsUser)                                                                                              \
    X(httpAssembleURIf)                                                                                      \
    X(httpClose)                                                                                             \
    X(httpConnect2)                                                                                          \
    X(httpSetTimeout)                                                                                        \
    X(ippAddInteger)                                                                                         \
    X(ippAddString)                                                                                          \
    X(ippAddStrings)                                                                                         \
    X(ippDelete)                                                                                             \
    X(ippFindAttribute)                                                                                      \
    X(ippFirstAttribute)                                                                                     \
    X(ippGetGroupTag)                                                                                        \
    X(ippGetName)                                                                                            \
    X(ippGetStatusCode)                                                                                      \
    X(ippGetString)                                                                                          \
    X(ippNewRequest)                                                                                         \
    X(ippNextAttribute)                                                                                      \
    X(ippPort)

// libcups, opened by file name: it brings TLS, Kerberos and DNS-SD libraries
// along, which cost every start of the program several milliseconds although
// most runs never read a queue. Once loaded it stays (RTLD_NODELETE): it keeps
// per-thread state that must not outlive its code.
class Library
{
public:
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    // False when libcups is missing or lacks one of the functions; then no
    // function may be called.
    bool loaded() const { return m_ok; }

    // NOLINTNEXTLINE(bugprone-macro-parentheses)
#define PRNFLASH_CUPS_MEMBER(name) decltype(&::name) name = nullptr;
    PRNFLASH_CUPS_FUNCTIONS(PRNFLASH_CUPS_MEMBER)
#undef PRNFLASH_CUPS_MEMBER

private:
    void* m_handle;
    bool m_ok = false;
};

struct IppDelete
{
    const Library* cups;
    void operator()(ipp_t* ipp) const { cups->ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// One connection to the scheduler. The connect and each exchange on it end
// after `timeoutMs` at the latest.
class Connection
{
public:
    // `server` names the scheduler (a socket path or host[:port]); empty means
    // the print system's default (CUPS_SERVER, client.conf, the local socket).
    // `cups` must be loaded and outlive the connection.
    Connection(const Library& cups, const std::string& server = {}, int timeoutMs = kTimeoutMs);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    bool connected() const { return m_http != nullptr; }

    // Sends `request` (always taken over) to `resource` and returns the
    // scheduler's answer; null when not connected or nothing came in time.
    Ipp request(ipp_t* request, const char* resource = "/") const;

private:
    const Library& m_cups;
    http_t* m_http = nullptr;
};

} // namespace platform::cups
