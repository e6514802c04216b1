// The simulator's event loop: every socket of every printer, timers and
// signals served by one thread over one epoll set.
#pragma once

#include "prnsim/Config.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace prnsim {

struct StartError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

class Simulator
{
public:
    // Binds every socket of every printer and prepares the output folders.
    // The caller must have blocked SIGTERM, SIGINT and SIGHUP (they are
    // taken through a signalfd). Throws StartError.
    explicit Simulator(const SimConfig& config);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // One line per bound socket: "<printer> snmp|raw <address> <port>".
    std::string endpoints() const;
    // Serves until SIGTERM or SIGINT; closes every connection before it returns.
    void run();

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace prnsim
