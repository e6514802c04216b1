// Work off the UI thread, then back: a blocking job runs on a thread of its
// own and its result is handed to a callback on the thread of a context object
// (a page), and only while that object lives.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <thread>
#include <type_traits>
#include <utility>

namespace wizard {

// One job at a time. Owned by its context object: the destructor waits for a
// job still running (every job here is bounded by its own time-outs), and a
// result that arrives once the context is gone is dropped with the context's
// queued events. A job never touches the context; it works on what it was
// given and returns what the callback needs.
class AsyncTask
{
public:
    explicit AsyncTask(QObject* context)
        : m_context(context)
    {
    }
    ~AsyncTask() { wait(); }
    AsyncTask(const AsyncTask&) = delete;
    AsyncTask& operator=(const AsyncTask&) = delete;
    AsyncTask(AsyncTask&&) = delete;
    AsyncTask& operator=(AsyncTask&&) = delete;

    // Runs work() on a new thread, then callback(result) (callback() when the
    // work returns nothing) on the context's thread. A previous job is waited
    // for first; its callback is queued already or never comes.
    template<typename Work, typename Callback> void runThenCallback(Work work, Callback callback)
    {
        wait();
        m_thread = std::jthread(
            [context = m_context, work = std::move(work), callback = std::move(callback)]() mutable {
                if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
                    work();
                    QMetaObject::invokeMethod(context, std::move(callback), Qt::QueuedConnection);
                } else {
                    QMetaObject::invokeMethod(
                        context,
                        [callback = std::move(callback), result = work()]() mutable {
                            callback(std::move(result));
                        },
                        Qt::QueuedConnection);
                }
            });
    }

    // Returns once no job runs.
    void wait()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    QObject* m_context;
    std::jthread m_thread;
};

} // namespace wizard
