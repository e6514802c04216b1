/*
 * Raises a cancel once and calls the registered listeners under one mutex, so a listener hears of
 * it whether it registered before the raise or after.
 */
#include "fleet/CancelFlag.h"

#include <utility>

namespace fleet {

void CancelFlag::raise()
{
    const std::lock_guard lock(m_mutex);
    if (m_raised.exchange(true))
        return;
    for (const std::function<void()>* onRaise : m_listeners)
        (*onRaise)();
}

CancelFlag::Listening::Listening(const CancelFlag& flag, std::function<void()> onRaise)
    : m_flag(flag)
    , m_onRaise(std::move(onRaise))
{
    const std::lock_guard lock(m_flag.m_mutex);
    m_flag.m_listeners.push_back(&m_onRaise);
    if (m_flag.m_raised)
        m_onRaise();
}

CancelFlag::Listening::~Listening()
{
    // Waits out a raise() in progress, so the callback cannot run after this.
    const std::lock_guard lock(m_flag.m_mutex);
    std::erase(m_flag.m_listeners, &m_onRaise);
}

} // namespace fleet
