/*
 * Runs socket handlers and timers on one thread. Each round of run() waits in epoll until a socket
 * is ready or the earliest timer is due, calls the handlers, then the due timers. Retired handlers
 * are destroyed between these steps.
 */
#include "Loop.h"

#include "prnsim/Simulator.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sys/epoll.h>

namespace prnsim {

void warn(const std::string& text)
{
    std::cerr << "prnsim: " << text << std::endl;
}

std::string errnoText()
{
    return std::strerror(errno);
}

Loop::Loop()
    : m_epoll(epoll_create1(EPOLL_CLOEXEC))
{
    if (!m_epoll)
        throw StartError("epoll_create1: " + errnoText());
}

void Loop::add(int fd, uint32_t events, Handler* h)
{
    epoll_event ev {};
    ev.events = events;
    ev.data.ptr = h;
    if (epoll_ctl(m_epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
        warn("epoll_ctl add: " + errnoText());
}

void Loop::modify(int fd, uint32_t events, Handler* h)
{
    epoll_event ev {};
    ev.events = events;
    ev.data.ptr = h;
    epoll_ctl(m_epoll.get(), EPOLL_CTL_MOD, fd, &ev);
}

void Loop::remove(int fd)
{
    epoll_ctl(m_epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void Loop::after(unsigned ms, std::function<void()> fn)
{
    m_timers.emplace(Clock::now() + std::chrono::milliseconds(ms), std::move(fn));
}

void Loop::run()
{
    std::array<epoll_event, 64> events {};
    while (!m_stop) {
        int timeout = -1;
        if (!m_timers.empty()) {
            // Rounding up keeps the loop from spinning: 0.4 ms left waits 1 ms, not 0. An overdue
            // timer gives 0, and waits over a minute are cut and worked out again.
            const auto wait
                = std::chrono::ceil<std::chrono::milliseconds>(m_timers.begin()->first - Clock::now());
            timeout = static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60'000));
        }
        const int n = epoll_wait(m_epoll.get(), events.data(), static_cast<int>(events.size()), timeout);
        if (n < 0 && errno != EINTR) {
            warn("epoll_wait: " + errnoText());
            return;
        }
        for (int i = 0; i < n; ++i)
            static_cast<Handler*>(events[static_cast<size_t>(i)].data.ptr)
                ->onEvents(events[static_cast<size_t>(i)].events);
        // Only now is the batch done, so no event still points to a retired handler.
        m_retired.clear();
        while (!m_stop && !m_timers.empty() && m_timers.begin()->first <= Clock::now()) {
            // The entry leaves the map before the call, because fn may add timers itself.
            auto fn = std::move(m_timers.begin()->second);
            m_timers.erase(m_timers.begin());
            fn();
        }
        m_retired.clear();
    }
}

} // namespace prnsim
