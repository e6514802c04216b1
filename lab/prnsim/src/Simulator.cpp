/*
 * Runs the configured printers on one event loop and steers them by signals. Simulator only
 * forwards to Impl, which creates the printers, runs the loop until a signal stops it and then
 * closes their connections. A reload reads the configuration file again and gives each running
 * printer the settings that bear its name; it neither adds nor removes printers.
 */
#include "prnsim/Simulator.h"

#include "Loop.h"
#include "SimPrinter.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace prnsim {

namespace {

// SIGTERM and SIGINT stop the loop; SIGHUP asks for a reload.
class SignalWatch : public Handler
{
public:
    // signalfd only receives signals that are blocked in the process. If these three are not,
    // their default action ends the program before the loop sees them.
    SignalWatch(Loop& loop, std::function<void()> onHangup)
        : m_loop(loop)
        , m_onHangup(std::move(onHangup))
    {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        m_fd.reset(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
        if (!m_fd)
            throw StartError("signalfd: " + errnoText());
        m_loop.add(m_fd.get(), EPOLLIN, this);
    }

    void onEvents(uint32_t) override
    {
        signalfd_siginfo info {};
        // Several signals may be pending at one wake-up; the non-blocking read fails once all are
        // taken, which ends the loop.
        while (::read(m_fd.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGHUP)
                m_onHangup();
            else
                m_loop.stop();
        }
    }

private:
    Loop& m_loop;
    std::function<void()> m_onHangup;
    platform::UniqueFd m_fd;
};

} // namespace

class Simulator::Impl
{
public:
    explicit Impl(const SimConfig& config)
        : m_config(config)
        , m_signals(m_loop, [this]() { reload(); })
    {
        bool reuse = false;
        // One printer with a broadcast listener is enough to turn this on for all: the listener
        // binds the wildcard address, which can share a port with the other SNMP sockets only if
        // they allow reuse too.
        for (const PrinterSettings& p : config.printers)
            reuse = reuse || p.broadcast;
        for (size_t i = 0; i < config.printers.size(); ++i) {
            try {
                m_printers.push_back(
                    std::make_unique<SimPrinter>(m_loop, config.printers[i], i, config.outDir, reuse));
            } catch (const std::runtime_error& e) {
                // Other start failures, such as the recorder's, become StartError, so the caller
                // has one type to handle.
                throw StartError(e.what());
            }
        }
    }

    std::string endpoints() const
    {
        std::string out;
        for (const auto& p : m_printers)
            out += p->endpoints();
        return out;
    }

    void run()
    {
        m_loop.run();
        for (auto& p : m_printers)
            p->closeConnections("shutdown");
    }

private:
    void reload()
    {
        if (m_config.configFile.empty()) {
            warn("SIGHUP: there is no configuration file to re-read");
            return;
        }
        std::vector<PrinterSettings> fresh;
        try {
            // Reading and validation finish before any printer is touched, so a bad file changes
            // nothing.
            fresh = readConfigFile(m_config.configFile, m_config.defaults);
            validatePrinters(fresh);
        } catch (const ConfigError& e) {
            warn(std::string("SIGHUP: ") + e.what() + "; the printers keep their values");
            return;
        }
        for (auto& printer : m_printers) {
            // Matching by name lets the order of printers in the file change freely.
            const auto it = std::find_if(fresh.begin(), fresh.end(),
                                         [&](const PrinterSettings& s) { return s.name == printer->name(); });
            if (it == fresh.end())
                warn("SIGHUP: printer " + printer->name() + " is no longer in the file; it keeps its values");
            else
                printer->reload(*it);
        }
        for (const PrinterSettings& s : fresh) {
            const bool known = std::any_of(m_printers.begin(), m_printers.end(),
                                           [&](const auto& p) { return p->name() == s.name; });
            if (!known)
                warn("SIGHUP: new printer " + s.name + " needs a restart");
        }
    }

    SimConfig m_config;
    // Declared before the signal watch and the printers, which hold references to it: it is built
    // first and destroyed last.
    Loop m_loop;
    SignalWatch m_signals;
    std::vector<std::unique_ptr<SimPrinter>> m_printers;
};

Simulator::Simulator(const SimConfig& config)
    : m_impl(std::make_unique<Impl>(config))
{
}

Simulator::~Simulator() = default;

std::string Simulator::endpoints() const
{
    return m_impl->endpoints();
}

void Simulator::run()
{
    m_impl->run();
}

} // namespace prnsim
