// A simulated printer's raw print port: a listening socket per configured
// address, and the connections whose byte streams are taken apart into
// files and recorded. Faults close and stall and the reading rate act per
// connection.
#pragma once

#include "Address.h"
#include "Loop.h"
#include "prnsim/Config.h"
#include "prnsim/PrinterModel.h"
#include "prnsim/Recorder.h"
#include "prnsim/StreamSplitter.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace prnsim {

class RawPort
{
public:
    // Binds (without listening yet) every address. Throws StartError.
    RawPort(Loop& loop, const PrinterSettings& settings, Recorder& recorder,
            FileRecorder::TrailerHandler onTrailer);
    ~RawPort();
    RawPort(const RawPort&) = delete;
    RawPort& operator=(const RawPort&) = delete;

    // Port of the first address (0 when there is none).
    uint16_t firstPort() const;
    // Starts listening as the model's state and faults allow.
    void start(PrinterModel& model)
    {
        m_model = &model;
        syncListening();
    }
    // Listens unless fault refuse is on or an update runs; the port stays
    // bound either way, so connections are refused meanwhile.
    void syncListening();
    // Connections stalled by a fault that is gone read on.
    void resumeStalled();
    void closeConnections(const std::string& reason);
    // "<name> raw <address> <port>" per address.
    std::string endpoints(const std::string& name) const;

private:
    struct Listener : Handler
    {
        Listener(RawPort& p, Address a)
            : port(p)
            , address(std::move(a))
        {
        }
        void onEvents(uint32_t) override { port.accept(*this); }
        RawPort& port;
        Address address;
        platform::UniqueFd fd;
        bool listening = false;
    };

    struct Connection : Handler
    {
        Connection(RawPort& p, platform::UniqueFd f, unsigned i)
            : port(p)
            , fd(std::move(f))
            , id(i)
            , recorder(p.m_recorder, p.m_onTrailer)
            , splitter(recorder)
        {
        }
        void onEvents(uint32_t events) override { port.serve(*this, events); }
        RawPort& port;
        platform::UniqueFd fd;
        unsigned id;
        FileRecorder recorder;
        StreamSplitter splitter;
        uint64_t received = 0;
        bool stalled = false;
        // The reading rate's token bucket: bytes that may be read now, and
        // when it was last filled. While paused the socket is not read, so
        // the sender feels TCP's back-pressure as from a slow printer.
        double tokens = 0;
        Clock::time_point filled = Clock::now();
        bool paused = false;
    };

    void accept(Listener& l);
    void serve(Connection& c, uint32_t events);
    bool applyLimits(Connection& c);
    // How many bytes the reading rate allows now (unlimited without one);
    // 0 pauses the connection until the bucket holds a chunk again.
    size_t rateAllowance(Connection& c);
    void resume(unsigned id);
    void stall(Connection& c);
    void finish(Connection& c, const std::string& reason);

    Loop& m_loop;
    Recorder& m_recorder;
    FileRecorder::TrailerHandler m_onTrailer;
    PrinterModel* m_model = nullptr;
    std::vector<std::unique_ptr<Listener>> m_listeners;
    std::list<std::unique_ptr<Connection>> m_connections;
    unsigned m_nextConnection = 0;
    bool m_retryScheduled = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace prnsim
