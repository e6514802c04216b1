// The threads of a discovery: those one call starts and ends before it
// returns, and those it had to leave to the library.
#pragma once

#include "Support.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace prnnet {

// Threads that a call could not wait for (a host-name lookup blocked in the
// resolver). Each owns its data and never touches the tables or calls back;
// they are joined once finished, and all of them when the library unloads.
class LeftThreads
{
public:
    ~LeftThreads();
    void add(std::thread thread, std::shared_ptr<std::atomic<bool>> finished);
    void reapFinished();
    std::size_t count();

private:
    struct Left
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex m_lock;
    std::vector<Left> m_threads;
};

// The state one call shares with the threads it starts; threads left behind
// keep it alive, and see `open` false once the call has ended.
struct CallShared
{
    std::mutex resultLock;
    std::condition_variable changed;
    bool open = true;
    int pending = 0; // name threads still running
    // Names found by lookups for the calling thread to enter (Pro members).
    std::vector<std::pair<std::string, std::string>> names;
};

// Threads of one call that must end (or be left to `left`, the library's)
// before it returns.
class CallThreads
{
public:
    CallThreads(std::shared_ptr<CallShared> shared, LeftThreads& left)
        : m_shared(std::move(shared))
        , m_left(left)
    {
    }
    ~CallThreads();
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;

    // Starts `body` as a counted thread; may be called from the call's own
    // threads. False when no thread can be started or the call has ended.
    bool start(std::function<void()> body);
    // Waits until every thread has ended or the deadline passed, closes the
    // call to them, joins the ended ones and leaves the others to the library.
    void finish(Clock::time_point deadline);

private:
    struct Worker
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::shared_ptr<CallShared> m_shared;
    LeftThreads& m_left;
    std::mutex m_threadsLock;
    std::vector<Worker> m_threads;
};

// Whether this thread works for a running discovery: the calling thread while
// it holds the discovery lock, and every thread a call starts. A discovery
// asked for on such a thread is refused.
bool onDiscoveryThread();
void setOnDiscoveryThread(bool on);

// Sleeps until the deadline.
void sleepUntil(Clock::time_point deadline);

} // namespace prnnet
