#include "RawPort.h"

#include "prnsim/Simulator.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sys/epoll.h>

namespace prnsim {

namespace {

constexpr size_t kMaxConnections = 64; // per printer; more are closed at once
constexpr int kReadRounds = 16; // reads per wake-up, so one peer cannot starve the rest

// A rated connection reads in chunks of a twentieth of a second's bytes (at
// most 64 KiB); its bucket holds two, so a timer that fires late loses nothing.
double rateChunk(uint64_t rate)
{
    return std::clamp(static_cast<double>(rate) / 20.0, 1.0, 65536.0);
}

} // namespace

RawPort::RawPort(Loop& loop, const PrinterSettings& settings, Recorder& recorder,
                 FileRecorder::TrailerHandler onTrailer)
    : m_loop(loop)
    , m_recorder(recorder)
    , m_onTrailer(std::move(onTrailer))
{
    for (const std::string& text : settings.bind) {
        auto parsed = parseAddress(text);
        if (!parsed)
            throw StartError("printer " + settings.name + ": bad bind address \"" + text + "\"");
        auto l = std::make_unique<Listener>(*this, *parsed);
        l->address.setPort(settings.rawPort);
        std::string error;
        l->fd = bindSocket(l->address, SOCK_STREAM, true, error);
        if (!l->fd)
            throw StartError("printer " + settings.name + ": cannot bind raw port (tcp) "
                             + sockaddrText(l->address.ss) + ": " + error);
        m_listeners.push_back(std::move(l));
    }
}

RawPort::~RawPort()
{
    *m_alive = false;
    closeConnections("shutdown");
}

uint16_t RawPort::firstPort() const
{
    return m_listeners.empty() ? 0 : m_listeners.front()->address.port();
}

std::string RawPort::endpoints(const std::string& name) const
{
    std::string out;
    for (const auto& l : m_listeners)
        out += name + " raw " + l->address.text + " " + std::to_string(l->address.port()) + "\n";
    return out;
}

void RawPort::syncListening()
{
    if (!m_model)
        return;
    const bool want = !m_model->settings().faults.refuse && !m_model->updating();
    bool retry = false;
    for (auto& l : m_listeners) {
        if (want && !l->listening) {
            std::string error;
            if (!l->fd)
                l->fd = bindSocket(l->address, SOCK_STREAM, true, error);
            if (l->fd && ::listen(l->fd.get(), 16) == 0) {
                l->listening = true;
                m_loop.add(l->fd.get(), EPOLLIN, l.get());
            } else {
                m_recorder.log("error listen " + sockaddrText(l->address.ss) + ": "
                               + (error.empty() ? errnoText() : error));
                l->fd.reset();
                retry = true;
            }
        } else if (!want && l->listening) {
            // Keep the port bound but not listening, so connections are refused.
            m_loop.remove(l->fd.get());
            l->fd.reset();
            l->listening = false;
            std::string error;
            l->fd = bindSocket(l->address, SOCK_STREAM, true, error);
        }
    }
    if (retry && !m_retryScheduled) {
        m_retryScheduled = true;
        m_loop.after(500, [this, alive = m_alive]() {
            if (!*alive)
                return;
            m_retryScheduled = false;
            syncListening();
        });
    }
}

void RawPort::accept(Listener& l)
{
    for (int round = 0; round < 64 && l.listening; ++round) {
        sockaddr_storage peer {};
        socklen_t len = sizeof peer;
        platform::UniqueFd fd(
            accept4(l.fd.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd)
            return;
        const unsigned id = m_nextConnection++;
        const std::string peerText = sockaddrText(peer);
        if (m_connections.size() >= kMaxConnections) {
            m_recorder.log("error connection " + std::to_string(id) + " from " + peerText
                           + " closed: " + std::to_string(kMaxConnections) + " connections are open");
            continue;
        }
        m_recorder.log("open " + std::to_string(id) + " peer=" + peerText);
        Connection* c
            = m_connections.emplace_back(std::make_unique<Connection>(*this, std::move(fd), id)).get();
        c->tokens = rateChunk(m_model->settings().rate);
        m_loop.add(c->fd.get(), EPOLLIN | EPOLLRDHUP, c);
        applyLimits(*c);
    }
}

// Applies faults close and stall at the current byte count; false once the
// connection has been closed or stalled.
bool RawPort::applyLimits(Connection& c)
{
    if (!c.fd || c.stalled)
        return false;
    const Faults& f = m_model->settings().faults;
    if (f.closeAfter && c.received >= *f.closeAfter) {
        finish(c, "fault=close");
        return false;
    }
    if (f.stallAfter && c.received >= *f.stallAfter) {
        stall(c);
        return false;
    }
    return true;
}

void RawPort::stall(Connection& c)
{
    if (c.stalled)
        return;
    c.stalled = true;
    // Stop reading; only the peer's hang-up or half-close is watched for.
    m_loop.modify(c.fd.get(), EPOLLRDHUP, &c);
    m_recorder.log("stall " + std::to_string(c.id) + " bytes=" + std::to_string(c.received));
}

void RawPort::serve(Connection& c, uint32_t events)
{
    if (!c.fd)
        return;
    if (c.paused) {
        // Only a hang-up or an error is reported while paused: the peer
        // reset the connection, so the bytes still unread are lost.
        if (events & (EPOLLHUP | EPOLLERR)) {
            int error = 0;
            socklen_t len = sizeof error;
            getsockopt(c.fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
            finish(c, std::string("error=") + (error ? std::strerror(error) : "hang-up"));
        }
        return;
    }
    if (c.stalled) {
        // The peer is done sending (or gone): close, which resets the
        // connection since unread bytes remain, as a printer that gave up does.
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
            finish(c, "stalled");
        return;
    }
    std::array<uint8_t, 65536> buf;
    for (int round = 0; round < kReadRounds; ++round) {
        if (!applyLimits(c))
            return;
        size_t want = buf.size();
        const Faults& f = m_model->settings().faults;
        if (f.closeAfter)
            want = static_cast<size_t>(std::min<uint64_t>(want, *f.closeAfter - c.received));
        if (f.stallAfter)
            want = static_cast<size_t>(std::min<uint64_t>(want, *f.stallAfter - c.received));
        want = std::min(want, rateAllowance(c));
        if (want == 0)
            return;
        const ssize_t n = recv(c.fd.get(), buf.data(), want, MSG_DONTWAIT);
        if (n > 0) {
            c.tokens -= static_cast<double>(n);
            c.received += static_cast<uint64_t>(n);
            c.splitter.feed(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
            continue;
        }
        if (n == 0) {
            // The peer has half-closed and everything was read: close our
            // side too, which tells a sender waiting for it that all arrived.
            finish(c, "");
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            finish(c, std::string("error=") + errnoText());
        break;
    }
    applyLimits(c);
}

size_t RawPort::rateAllowance(Connection& c)
{
    const uint64_t rate = m_model->settings().rate;
    if (rate == 0)
        return SIZE_MAX;
    const double chunk = rateChunk(rate);
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - c.filled).count();
    c.filled = now;
    c.tokens = std::min(2 * chunk, c.tokens + elapsed * static_cast<double>(rate));
    if (c.tokens >= 1)
        return static_cast<size_t>(c.tokens);
    // Wait until a chunk has come in: the socket is watched for nothing but
    // hang-ups and errors meanwhile.
    c.paused = true;
    m_loop.modify(c.fd.get(), 0, &c);
    const double ms = std::ceil((chunk - c.tokens) * 1000.0 / static_cast<double>(rate));
    m_loop.after(static_cast<unsigned>(std::clamp(ms, 1.0, 60'000.0)), [this, alive = m_alive, id = c.id]() {
        if (*alive)
            resume(id);
    });
    return 0;
}

void RawPort::resume(unsigned id)
{
    const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                 [id](const auto& owned) { return owned->id == id; });
    if (it == m_connections.end() || !(*it)->fd || !(*it)->paused)
        return;
    Connection& c = **it;
    c.paused = false;
    // Data waiting in the socket is reported again at once (level-triggered).
    m_loop.modify(c.fd.get(), EPOLLIN | EPOLLRDHUP, &c);
}

void RawPort::finish(Connection& c, const std::string& reason)
{
    if (!c.fd)
        return;
    m_loop.remove(c.fd.get());
    c.fd.reset();
    c.splitter.finish();
    m_recorder.log("close " + std::to_string(c.id) + " bytes=" + std::to_string(c.received)
                   + (reason.empty() ? "" : " " + reason));
    const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                 [&c](const auto& owned) { return owned.get() == &c; });
    if (it != m_connections.end()) {
        m_loop.retire(std::move(*it));
        m_connections.erase(it);
    }
}

void RawPort::closeConnections(const std::string& reason)
{
    while (!m_connections.empty())
        finish(*m_connections.front(), reason);
}

void RawPort::resumeStalled()
{
    if (m_model->settings().faults.stallAfter)
        return;
    for (const auto& c : m_connections) {
        if (c->stalled) {
            c->stalled = false;
            m_loop.modify(c->fd.get(), EPOLLIN | EPOLLRDHUP, c.get());
        }
    }
}

} // namespace prnsim
