// Delayed actions on a thread of their own: the end of a printer's update, an
// unplug the printer itself causes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace prnusbsim {

// Actions wait in a map sorted by due time and run one after another on the single thread, so a
// slow action delays those behind it. Those due at the same instant run in the order they were
// added.
class Timers
{
public:
    Timers()
        : m_thread([this](const std::stop_token& stop) { run(stop); })
    {
    }
    ~Timers() { stop(); }
    Timers(const Timers&) = delete;
    Timers& operator=(const Timers&) = delete;

    void after(unsigned ms, std::function<void()> action)
    {
        {
            std::lock_guard lock(m_mutex);
            // After stop nothing would run the action, so it is dropped.
            if (m_stopped)
                return;
            m_due.emplace(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                          std::move(action));
        }
        m_wake.notify_all();
    }

    // Drops what is still due; an action running now finishes first.
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
            m_due.clear();
        }
        m_thread.request_stop();
        m_wake.notify_all();
        // An action that calls stop must not join its own thread; a second stop finds nothing left
        // to join.
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
    }

private:
    void run(const std::stop_token& stop)
    {
        std::unique_lock lock(m_mutex);
        while (!stop.stop_requested()) {
            if (m_due.empty()) {
                m_wake.wait(lock, stop, [this] { return !m_due.empty(); });
                continue;
            }
            const auto when = m_due.begin()->first;
            if (std::chrono::steady_clock::now() < when) {
                // Wakes early for a stop, or when a sooner action arrives: one due in 0 ms must
                // not wait behind one due in 5000. The loop then looks at the map afresh.
                m_wake.wait_until(lock, stop, when,
                                  [this, when] { return m_due.empty() || m_due.begin()->first < when; });
                continue;
            }
            auto action = std::move(m_due.begin()->second);
            m_due.erase(m_due.begin());
            // Actions take a printer's mutex, and a printer calls after with that mutex held;
            // keeping this lock here could deadlock the two.
            lock.unlock();
            action();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_due;
    bool m_stopped = false;
    // Last, because the thread starts at once and uses the members above.
    std::jthread m_thread;
};

} // namespace prnusbsim
