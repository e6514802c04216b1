#include "fleet/FleetRun.h"

#include <QByteArray>
#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <prnnet/prnnet.h>
#include <queue>
#include <thread>
#include <transfer/FirmwarePackage.h>
#include <transfer/NetPrinterLink.h>
#include <transfer/Readiness.h>
#include <transfer/SendCore.h>

// The run: the send slots, the restart followers and the history records.
namespace fleet {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFollowThreads = 8;
constexpr int kPollTimeoutMs = 1500;
constexpr int kCommunityBytes = 39; // what a transfer's context holds
constexpr unsigned char kUpdatingState = 199;
// Every change the followers act on wakes them; this only keeps a wake that
// went astray from holding up the run for long.
constexpr auto kIdleFollowerBound = 5s;
constexpr const char* kNotStartedHistory = "not started: the history cannot be written";

// What a turn's outcome means for the fleet: the attempt's recorded outcome
// when the printer is not followed, and whether the turn is tried once more
// (only when its connection failed before the printer had anything).
struct TurnMeaning
{
    TurnOutcome turn;
    Outcome history;
    bool retried;
};

// Indexed by the turn's outcome.
constexpr std::array<TurnMeaning, kTurnOutcomeWords.size()> kTurnMeanings { {
    { TurnOutcome::Updated, Outcome::FailedWrite, false }, // unless the row says done (then followed)
    { TurnOutcome::Failed, Outcome::FailedWrite, false },
    { TurnOutcome::Cancelled, Outcome::Interrupted, false },
    { TurnOutcome::Abandoned, Outcome::FailedWrite, false },
    { TurnOutcome::StatusNotRead, Outcome::FailedConnect, false },
    { TurnOutcome::NotReady, Outcome::FailedNotGranted, false },
    { TurnOutcome::PortBusy, Outcome::FailedWrite, false },
    { TurnOutcome::ChannelNotOpened, Outcome::FailedConnect, true },
    { TurnOutcome::NoConnection, Outcome::FailedConnect, true },
    { TurnOutcome::NoMcuVariant, Outcome::FailedWrite, false },
    { TurnOutcome::FileNotRead, Outcome::FailedWrite, false },
    { TurnOutcome::DownloadError, Outcome::FailedDownloadError, false },
} };

constexpr bool meaningsInOrder()
{
    for (std::size_t i = 0; i < kTurnMeanings.size(); ++i) {
        if (static_cast<std::size_t>(kTurnMeanings[i].turn) != i)
            return false;
    }
    return true;
}
static_assert(meaningsInOrder(), "one meaning for each turn outcome, at its index");

const TurnMeaning& meaningOf(TurnOutcome outcome)
{
    return kTurnMeanings[static_cast<std::size_t>(outcome)];
}

} // namespace

FleetRun::FleetRun(const AppContext& context, const FirmwarePackage& package, const PackageCopy& copy,
                   std::string packageId, const FleetOptions& options, History* history, FleetEvents& events,
                   const CancelFlag& cancel)
    : m_context(context)
    , m_package(package)
    , m_copy(copy)
    , m_packageId(std::move(packageId))
    , m_options(options)
    , m_history(history)
    , m_events(events)
    , m_cancel(cancel)
{
    m_expected = options.expectVersion;
    if (m_expected.empty() && !package.rows.empty())
        m_expected = package.rows.front().entry.Version.toStdString();
}

// The send slots, the restart followers and the printers between them.
struct FleetRun::Scheduler
{
    struct Following
    {
        FleetPrinter* printer;
        Clock::time_point due;
        Clock::time_point deadline;
        bool operator>(const Following& other) const { return due > other.due; }
    };

    FleetRun& run;
    ConfigSource config;
    std::mutex mutex;
    // Told of every change: a printer to follow or finished, a history
    // failure, the cancel.
    std::condition_variable wake;
    std::deque<FleetPrinter*> toSend;
    std::priority_queue<Following, std::vector<Following>, std::greater<>> toFollow;
    int open = 0; // printers not yet finished
    std::vector<DownloadContext*> transfers; // running, for a cancel
    std::mutex eventsMutex;
    // Set by the first history write that fails: no turn starts after it.
    std::atomic<bool> historyFailed { false };
    std::string historyError; // under `mutex`

    explicit Scheduler(FleetRun& r)
        : run(r)
        , config(r.m_context.settings.config())
    {
    }

    void record(FleetPrinter& p, Step step)
    {
        p.step = step;
        if (run.m_history && p.attemptId) {
            if (const Status s = run.m_history->updateStep(p.attemptId, step); !s)
                historyFailure(s.error);
        }
        std::lock_guard lock(eventsMutex);
        run.m_events.stepChanged(p);
    }

    void finish(FleetPrinter& p, Outcome outcome)
    {
        p.outcome = outcome;
        if (outcome == Outcome::Verified)
            p.step = Step::Done;
        if (run.m_history && p.attemptId) {
            if (const Status s = run.m_history->finishAttempt(p.attemptId, outcome, p.versionAfter); !s)
                historyFailure(s.error);
        }
        {
            std::lock_guard lock(eventsMutex);
            run.m_events.finished(p);
        }
        std::lock_guard lock(mutex);
        --open;
        wake.notify_all();
    }

    void warn(const std::string& text)
    {
        std::lock_guard lock(eventsMutex);
        run.m_events.warning(text);
    }

    // A run whose history cannot be written must not go on sending: a rerun
    // would not know what this one did. Only the first failure is news.
    void historyFailure(const std::string& error)
    {
        {
            std::lock_guard lock(mutex);
            if (!historyError.empty())
                return;
            historyError = error;
            historyFailed = true;
            wake.notify_all();
        }
        warn(error + "; no further printer is started");
    }

    // Ends the printers still waiting for a send slot, as never started.
    void dropWaiting(std::unique_lock<std::mutex>& lock, const char* why)
    {
        while (!toSend.empty()) {
            FleetPrinter* p = toSend.front();
            toSend.pop_front();
            lock.unlock();
            p->detail = why;
            finish(*p, Outcome::Interrupted);
            lock.lock();
        }
    }

    void follow(FleetPrinter& p)
    {
        record(p, Step::Restarting);
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        toFollow.push({ &p, now + run.m_options.pollInterval, now + run.m_options.restartTimeout });
        wake.notify_all();
    }

    // The turns running stop at their next safe point; every wait ends.
    void cancelled()
    {
        std::lock_guard lock(mutex);
        for (DownloadContext* t : transfers)
            t->stopState = kStopCancelled;
        wake.notify_all();
    }

    // Readies `transfer` for its turn again after `pause`; false when the
    // run is cancelled first.
    bool retryAfter(std::chrono::milliseconds pause, DownloadContext& transfer)
    {
        std::unique_lock lock(mutex);
        if (wake.wait_until(lock, Clock::now() + pause, [this] { return run.m_cancel.raised(); }))
            return false;
        // Under the lock, so a cancel from now on stops the turn again.
        transfer.stopState = kStopNone;
        return true;
    }

    void sender();
    void follower();
    void transferTo(FleetPrinter& p);
    // One look at a restarting printer; true when it is finished.
    bool lookAt(FleetPrinter& p, Clock::time_point deadline);
};

namespace {

// The dialog's place in a turn, for a printer without a window: progress in
// steps of 10 %. The turn's outcome, not its messages, is the printer's detail.
class FleetView : public TransferView
{
public:
    FleetView(FleetPrinter& printer, std::function<void()> onProgress)
        : m_printer(printer)
        , m_onProgress(std::move(onProgress))
    {
    }
    void setPrinterLine(const QString&) override { }
    void setProgress(int position) override
    {
        // The data fill the bar to 95; the watch after them does the rest.
        const int percent = std::min(100, position * 100 / 95) / 10 * 10;
        if (percent > m_printer.percent) {
            m_printer.percent = percent;
            m_onProgress();
        }
    }
    void enableCancel(bool) override { }
    void showError(const QString&, const QString&) override { }

private:
    FleetPrinter& m_printer;
    std::function<void()> m_onProgress;
};

// The network link, telling when the package starts going out and counting
// what went.
class CountingChannel : public SendChannel
{
public:
    explicit CountingChannel(SendChannel& inner)
        : m_inner(inner)
    {
    }
    bool open() override { return m_inner.open(); }
    int write(const unsigned char* data, int len) override { return counted(m_inner.write(data, len)); }
    int writeTrailer(const unsigned char* data, int len) override
    {
        return counted(m_inner.writeTrailer(data, len));
    }
    bool finish() override { return m_inner.finish(); }
    void close() override { m_inner.close(); }
    int lastError() const override { return m_inner.lastError(); }
    std::uint64_t sent() const { return m_sent; }

private:
    int counted(int n)
    {
        if (n > 0)
            m_sent += static_cast<std::uint64_t>(n);
        return n;
    }
    SendChannel& m_inner;
    std::uint64_t m_sent = 0;
};

class FleetLink : public PrinterLink
{
public:
    FleetLink(std::unique_ptr<PrinterLink> inner, std::function<void()> onSending)
        : m_inner(std::move(inner))
        , m_onSending(std::move(onSending))
    {
    }
    std::optional<TurnOutcome> checkReadiness() override { return m_inner->checkReadiness(); }
    SendChannel* openChannel() override
    {
        SendChannel* channel = m_inner->openChannel();
        if (!channel)
            return nullptr;
        m_onSending();
        m_counting.emplace(*channel);
        return &*m_counting;
    }
    bool readErrors(unsigned char& errorClass, unsigned char& errorCode) override
    {
        return m_inner->readErrors(errorClass, errorCode);
    }
    void release() override { m_inner->release(); }
    std::uint64_t sent() const { return m_counting ? m_counting->sent() : 0; }

private:
    std::unique_ptr<PrinterLink> m_inner;
    std::function<void()> m_onSending;
    std::optional<CountingChannel> m_counting;
};

} // namespace

void FleetRun::Scheduler::sender()
{
    for (;;) {
        FleetPrinter* p = nullptr;
        {
            std::lock_guard lock(mutex);
            if (toSend.empty() || run.m_cancel.raised() || historyFailed)
                return;
            p = toSend.front();
            toSend.pop_front();
        }
        transferTo(*p);
    }
}

void FleetRun::Scheduler::transferTo(FleetPrinter& p)
{
    const AppContext& ctx = run.m_context;
    DownloadContext transfer;
    transfer.community = QByteArray::fromStdString(p.community).left(kCommunityBytes);
    // Known to the cancel watch while the turn runs.
    struct Registration
    {
        Scheduler& s;
        DownloadContext& t;
        Registration(Scheduler& scheduler, DownloadContext& context)
            : s(scheduler)
            , t(context)
        {
            std::lock_guard lock(s.mutex);
            s.transfers.push_back(&t);
            if (s.run.m_cancel.raised())
                t.stopState = kStopCancelled;
        }
        ~Registration()
        {
            std::lock_guard lock(s.mutex);
            std::erase(s.transfers, &t);
        }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
    };
    std::optional<Registration> registration(std::in_place, *this, transfer);

    const QString address = QString::fromStdString(p.address);
    const QString name = QString::fromStdString(p.name);
    const QByteArray variant = QByteArray::fromStdString(p.variant);
    FleetView view(p, [&] {
        std::lock_guard lock(eventsMutex);
        run.m_events.progress(p);
    });
    record(p, Step::Readiness);
    if (historyFailed) {
        registration.reset();
        p.detail = kNotStartedHistory;
        finish(p, Outcome::Interrupted);
        return;
    }
    for (int attempt = 0;; ++attempt) {
        int result = kTransferNotSent;
        FleetLink link(MakeNetPrinterLink(ctx.settings, ctx.bound, address, transfer),
                       [&] { record(p, Step::Sending); });
        const TurnReport turn
            = RunPrinterTurn(ctx.settings, run.m_package, run.m_copy, kNetworkTurnPolicy, transfer, view,
                             TurnTarget { &address, &name, &variant, &result }, link);
        const TurnMeaning& meaning = meaningOf(turn.outcome);
        // A retry only while the printer has had nothing of the package.
        if (attempt == 0 && meaning.retried && link.sent() == 0
            && retryAfter(run.m_options.retryPause, transfer))
            continue;
        if (result == kTransferDone && turn.outcome == TurnOutcome::Updated)
            break;
        registration.reset();
        p.detail = turn.words().toStdString();
        finish(p, meaning.history);
        return;
    }
    registration.reset();
    p.detail.clear();
    if (run.m_cancel.raised()) {
        // The printer had its whole package and restarts anyway: a rerun follows it.
        record(p, Step::Restarting);
        p.detail = "cancelled during its restart";
        finish(p, Outcome::Interrupted);
        return;
    }
    follow(p);
}

void FleetRun::Scheduler::follower()
{
    std::unique_lock lock(mutex);
    for (;;) {
        // What has not started is not started; what is still restarting is
        // left to a rerun after a cancel, and followed after a history failure.
        const bool cancel = run.m_cancel.raised();
        if (cancel)
            dropWaiting(lock, "cancelled before its turn");
        else if (historyFailed)
            dropWaiting(lock, kNotStartedHistory);
        if (cancel) {
            while (!toFollow.empty()) {
                FleetPrinter* p = toFollow.top().printer;
                toFollow.pop();
                lock.unlock();
                p->detail = "cancelled during its restart";
                finish(*p, Outcome::Interrupted);
                lock.lock();
            }
        }
        // Looked at after the drops, which may have finished the last printers.
        if (open == 0)
            return;
        if (toFollow.empty()) {
            wake.wait_for(lock, kIdleFollowerBound);
            continue;
        }
        const Following next = toFollow.top();
        if (next.due > Clock::now()) {
            wake.wait_until(lock, next.due);
            continue;
        }
        toFollow.pop();
        lock.unlock();
        const bool done = lookAt(*next.printer, next.deadline);
        lock.lock();
        if (!done)
            toFollow.push({ next.printer, Clock::now() + run.m_options.pollInterval, next.deadline });
    }
}

bool FleetRun::Scheduler::lookAt(FleetPrinter& p, Clock::time_point deadline)
{
    const BoundFunctions& bound = run.m_context.bound;
    PRINTER_STATUS status {};
    const bool read = bound.NetworkReadStatusV4
        && bound.NetworkReadStatusV4(p.address.c_str(), p.community.c_str(), kPollTimeoutMs, &status);
    const bool back = read && status.printer_state != kUpdatingState
        && IsUpdateGranted(config, status.printer_state, status.error_class, status.error_code);
    if (back) {
        if (p.step != Step::Verifying)
            record(p, Step::Verifying);
        char version[128] {};
        if (GetFirmwareVersion(bound, p.address.c_str(), p.community.c_str(), p.family, version,
                               sizeof version)
            && version[0] != '\0') {
            p.versionAfter = version;
            if (compareVersions(p.versionAfter, run.m_expected) == 0) {
                finish(p, Outcome::Verified);
            } else {
                p.detail = "came back with " + p.versionAfter + ", expected " + run.m_expected;
                finish(p, Outcome::FailedOldVersion);
            }
            return true;
        }
    }
    if (Clock::now() >= deadline) {
        p.detail = read ? "not ready again within the restart time-out"
                        : "did not come back within the restart time-out";
        finish(p, Outcome::FailedNoReturn);
        return true;
    }
    return false;
}

FleetSummary FleetRun::run(std::vector<FleetPrinter>& printers)
{
    const auto start = Clock::now();
    Scheduler s(*this);
    const CancelFlag::Listening onCancel(m_cancel, [&s] { s.cancelled(); });
    for (FleetPrinter& p : printers) {
        if (!p.selected())
            continue;
        // The first record comes before anything is sent; a printer without
        // one is not sent to (nor is any other, once a write has failed).
        if (m_history && !s.historyFailed) {
            auto id = m_history->beginAttempt(p.identity(), m_packageId, p.firmware);
            if (id)
                p.attemptId = *id;
            else
                s.historyFailure(id.error);
        }
        ++s.open;
    }
    for (FleetPrinter& p : printers) {
        if (p.verdict == Verdict::Follow)
            s.follow(p);
        else if (p.selected())
            s.toSend.push_back(&p);
    }
    if (s.open > 0) {
        std::vector<std::jthread> pool;
        // Counted before the first sender starts: each one takes a printer
        // off the queue at once.
        const int senders
            = std::min(std::clamp(m_options.parallel, 1, kMaxParallel), static_cast<int>(s.toSend.size()));
        pool.reserve(static_cast<std::size_t>(senders) + kFollowThreads);
        for (int i = 0; i < senders; ++i)
            pool.emplace_back([&s] { s.sender(); });
        for (int i = 0; i < kFollowThreads; ++i)
            pool.emplace_back([&s] { s.follower(); });
        for (std::jthread& t : pool)
            t.join();
    }
    FleetSummary summary = summarize(printers);
    summary.cancelled = m_cancel.raised();
    summary.historyError = s.historyError;
    summary.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return summary;
}

} // namespace fleet
