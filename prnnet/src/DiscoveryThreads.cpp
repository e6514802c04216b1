/*
 * Runs the worker threads of a discovery call and takes care of those that outlast it.
 * CallThreads::start counts a thread in the shared state, the thread uncounts itself when done,
 * and finish waits for the count to reach zero or for the deadline. Unfinished threads then move
 * to LeftThreads, where each new DiscoveryCall reaps the ended ones.
 */
#include "DiscoveryThreads.h"

namespace prnnet {

namespace {

// Starts false in each new thread, so start sets it inside the thread itself.
thread_local bool t_onDiscoveryThread = false;

} // namespace

bool onDiscoveryThread()
{
    return t_onDiscoveryThread;
}

void setOnDiscoveryThread(bool on)
{
    t_onDiscoveryThread = on;
}

LeftThreads::~LeftThreads()
{
    const std::lock_guard guard(m_lock);
    for (Left& l : m_threads)
        if (l.thread.joinable())
            l.thread.join();
}

void LeftThreads::add(std::thread thread, std::shared_ptr<std::atomic<bool>> finished)
{
    const std::lock_guard guard(m_lock);
    m_threads.push_back(Left { std::move(thread), std::move(finished) });
}

void LeftThreads::reapFinished()
{
    const std::lock_guard guard(m_lock);
    auto it = m_threads.begin();
    while (it != m_threads.end()) {
        if (it->finished->load()) {
            // The flag is set near the thread's end, so this join waits only for its last steps.
            // Erasing a thread still joinable would end the process.
            it->thread.join();
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
}

std::size_t LeftThreads::count()
{
    const std::lock_guard guard(m_lock);
    return m_threads.size();
}

bool CallThreads::start(std::function<void()> body)
{
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        const std::lock_guard guard(m_shared->resultLock);
        if (!m_shared->open)
            return false;
        // Counted before the thread exists, so even a very quick one cannot take the count below
        // zero.
        ++m_shared->pending;
    }
    try {
        // Captures the shared state, not `this`, because the thread may outlive this object.
        std::thread t([shared = m_shared, finished, body = std::move(body)] {
            setOnDiscoveryThread(true);
            try {
                body();
            } catch (...) {
                // A thread reports nothing; its agent just goes without a name.
            }
            // Marked finished first: whoever sees the count drop may join at once.
            finished->store(true);
            {
                const std::lock_guard guard(shared->resultLock);
                --shared->pending;
            }
            shared->changed.notify_all();
        });
        const std::lock_guard guard(m_threadsLock);
        m_threads.push_back(Worker { std::move(t), std::move(finished) });
        return true;
    } catch (...) {
        const std::lock_guard guard(m_shared->resultLock);
        --m_shared->pending;
        return false;
    }
}

void CallThreads::finish(Clock::time_point deadline)
{
    {
        std::unique_lock lock(m_shared->resultLock);
        m_shared->changed.wait_until(lock, deadline, [this] { return m_shared->pending == 0; });
        // Closed under the lock that start checks, so no thread is counted afterwards.
        m_shared->open = false;
    }
    const std::lock_guard guard(m_threadsLock);
    for (Worker& w : m_threads) {
        if (w.finished->load())
            w.thread.join();
        else
            m_left.add(std::move(w.thread), std::move(w.finished));
    }
    m_threads.clear();
}

CallThreads::~CallThreads()
{
    // Every path of a call ends its threads; the deadline is now.
    finish(Clock::now());
}

void sleepUntil(Clock::time_point deadline)
{
    std::this_thread::sleep_until(deadline);
}

} // namespace prnnet
