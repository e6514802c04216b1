// A systemd-logind inhibitor, asked for over the system bus. The login manager
// answers Inhibit with a descriptor; the inhibitor lasts until every copy of
// it is closed, so holding the LoginInhibitor holds the inhibitor.
//
// The request goes over sd-bus (libsystemd), driven step by step with one
// deadline for all of it (connecting, authentication, Hello, Inhibit): a bus
// that accepts and then says nothing, or says too little, costs at most the
// time-out and never the process.
#pragma once

#include <platform/UniqueFd.h>
#include <string>

namespace platform {

// The system bus's address: $DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
std::string systemBusAddress();

// The arguments of org.freedesktop.login1.Manager.Inhibit.
struct InhibitorRequest
{
    std::string what; // e.g. "shutdown:sleep"
    std::string who; // the program
    std::string why; // shown to the person who tries to shut down
    std::string mode; // "block" or "delay"
};

class LoginInhibitor
{
public:
    LoginInhibitor() = default;

    // Asks the login manager on the bus at `busAddress` (a "unix:path=" or
    // "unix:abstract=" address; empty for none). Returns within `timeoutMs`
    // (plus scheduling) whatever the bus does. On failure nothing is held and
    // problem() says why, in a few words for the debug output.
    static LoginInhibitor take(const std::string& busAddress, const InhibitorRequest& request, int timeoutMs);

    bool held() const { return m_fd.valid(); }
    // Empty while an inhibitor is held.
    const std::string& problem() const { return m_problem; }

private:
    UniqueFd m_fd; // closing it ends the inhibitor
    std::string m_problem;
};

} // namespace platform
