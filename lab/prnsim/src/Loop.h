// The simulator's event loop: one epoll set over every socket, a timer
// queue, all served by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <platform/UniqueFd.h>
#include <string>
#include <vector>

namespace prnsim {

using Clock = std::chrono::steady_clock;

// One line on stderr, prefixed with the program's name.
void warn(const std::string& text);
// strerror of the current errno.
std::string errnoText();

class Handler
{
public:
    virtual ~Handler() = default;
    virtual void onEvents(uint32_t events) = 0;
};

class Loop
{
public:
    // Throws StartError when the epoll set cannot be made.
    Loop();

    void add(int fd, uint32_t events, Handler* h);
    void modify(int fd, uint32_t events, Handler* h);
    void remove(int fd);

    // Runs fn once, ms from now, on the loop's thread.
    void after(unsigned ms, std::function<void()> fn);

    // A handler that ends while events of the same batch may still name it
    // is kept until the batch is done.
    void retire(std::unique_ptr<Handler> h) { m_retired.push_back(std::move(h)); }

    void stop() { m_stop = true; }
    // Serves until stop().
    void run();

private:
    platform::UniqueFd m_epoll;
    std::multimap<Clock::time_point, std::function<void()>> m_timers;
    std::vector<std::unique_ptr<Handler>> m_retired;
    bool m_stop = false;
};

} // namespace prnsim
