// A run's cancel: raised once, from any thread (prnfleet's signal thread).
// Whoever waits on something else hears of it at once through a listener, so
// no wait has to look at the flag again and again.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace fleet {

class CancelFlag
{
public:
    CancelFlag() = default;
    CancelFlag(const CancelFlag&) = delete;
    CancelFlag& operator=(const CancelFlag&) = delete;

    // Raises the flag and calls every listener, the first time only.
    void raise();
    bool raised() const noexcept { return m_raised; }

    // While it lives, calls `onRaise` on the raising thread when the flag is
    // raised, or at once when it already is. `onRaise` must neither raise the
    // flag nor start or end a Listening itself.
    class Listening
    {
    public:
        Listening(const CancelFlag& flag, std::function<void()> onRaise);
        // Returns once no call of `onRaise` runs any more.
        ~Listening();
        Listening(const Listening&) = delete;
        Listening& operator=(const Listening&) = delete;

    private:
        const CancelFlag& m_flag;
        std::function<void()> m_onRaise;
    };

private:
    std::atomic<bool> m_raised { false };
    // Listeners are called under it, so one that ends has no call running.
    mutable std::mutex m_mutex;
    mutable std::vector<const std::function<void()>*> m_listeners;
};

} // namespace fleet
