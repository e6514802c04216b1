// Keeps the session and the machine up while a firmware update runs: while a
// SessionBlock lives, a log-off or shutdown asked through session management
// is refused, and a systemd-logind "block" inhibitor for shutdown and sleep is
// held where a system bus with a login manager exists. Needs a Qt application
// for the refusal (target platform_qt); the inhibitor itself is LoginInhibitor.
#pragma once

#include <QMetaObject>
#include <platform/LoginInhibitor.h>
#include <string>

namespace platform {

class SessionBlock
{
public:
    // `busAddress`: the bus the login manager is on (systemBusAddress() in the
    // program); empty for none. Taking the inhibitor ends within `timeoutMs`,
    // whatever the bus does; without one the block still refuses the session's end.
    explicit SessionBlock(const std::string& busAddress, int timeoutMs = 2000);
    ~SessionBlock();
    SessionBlock(const SessionBlock&) = delete;
    SessionBlock& operator=(const SessionBlock&) = delete;

    // Whether the login manager granted the inhibitor (its descriptor is held).
    bool holdsInhibitor() const { return m_inhibitor.held(); }
    // Why there is no inhibitor, for the debug output; empty when there is one.
    const std::string& inhibitorProblem() const { return m_inhibitor.problem(); }

private:
    QMetaObject::Connection m_commitRefusal;
    LoginInhibitor m_inhibitor; // closed with the block, which ends the inhibitor
};

} // namespace platform
