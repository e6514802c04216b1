// Keeps the session and the machine up while a firmware update runs: while a
// SessionBlock lives, a log-off or shutdown asked through session management
// is refused, and a systemd-logind "block" inhibitor for shutdown and sleep is
// held where a system bus with a login manager exists. The progress dialog
// holds one for as long as it is open.
#pragma once

#include <QMetaObject>
#include <QString>
#include <platform/UniqueFd.h>

namespace wizard {

// The system bus's address: $DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
QString SystemBusAddress();

class SessionBlock
{
public:
    // `busAddress`: the bus the login manager is on (SystemBusAddress() in the
    // program); empty for none. The inhibitor call waits at most `timeoutMs`.
    explicit SessionBlock(const QString& busAddress, int timeoutMs = 2000);
    ~SessionBlock();
    SessionBlock(const SessionBlock&) = delete;
    SessionBlock& operator=(const SessionBlock&) = delete;

    // Whether the login manager granted the inhibitor (its descriptor is held).
    bool holdsInhibitor() const { return m_inhibitor.valid(); }
    // Why there is no inhibitor, for the debug output; empty when there is one.
    const QString& inhibitorProblem() const { return m_problem; }

private:
    void TakeInhibitor(const QString& busAddress, int timeoutMs);

    QMetaObject::Connection m_commitRefusal;
    platform::UniqueFd m_inhibitor;
    QString m_problem;
};

} // namespace wizard
