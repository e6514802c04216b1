#include "fleet/FleetRun.h"

#include <QByteArray>
#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <prnnet/Discover.h>
#include <prnnet/prnnet.h>
#include <queue>
#include <thread>
#include <transfer/FirmwarePackage.h>
#include <transfer/NetPrinterLink.h>
#include <transfer/Readiness.h>
#include <transfer/SendCore.h>
#include <tuple>

namespace fleet {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSurveyThreads = 32;
constexpr int kFollowThreads = 8;
constexpr int kReadTimeoutMs = 2000;
constexpr int kPollTimeoutMs = 1500;
constexpr int kCommunityBytes = 39; // what a transfer's context holds
constexpr unsigned char kUpdatingState = 199;
constexpr auto kCancelLook = 100ms;

const char* const kOidSysName = "1.3.6.1.2.1.1.5.0";
const char* const kOidVariant = "1.3.6.1.4.1.32473.886.300.369.8531.1.2.3.0";

// Runs f(0..count-1) on up to `threads` threads; returns when all are done.
template<class F> void forEachParallel(std::size_t count, int threads, F&& f)
{
    std::atomic<std::size_t> next { 0 };
    const auto worker = [&] {
        for (std::size_t i = next++; i < count; i = next++)
            f(i);
    };
    std::vector<std::jthread> pool;
    const auto n = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(threads, 1)));
    for (std::size_t t = 1; t < n; ++t)
        pool.emplace_back(worker);
    worker();
}

// The name, firmware version and variant code a printer tells in one get.
struct PrinterTexts
{
    bool answered = false;
    std::string name, firmware, variant;
};

struct TextSink
{
    std::array<std::vector<unsigned char>, 3> oids;
    PrinterTexts* texts = nullptr;
};
thread_local TextSink* t_sink = nullptr;

int textCallback(const unsigned char* oid, int oidLen, unsigned char, const unsigned char* value,
                 int valueLen)
{
    if (!t_sink || !oid || oidLen <= 0)
        return 0;
    const std::string text = value && valueLen > 0
        ? std::string(reinterpret_cast<const char*>(value), static_cast<std::size_t>(std::min(valueLen, 255)))
        : std::string();
    const std::vector<unsigned char> got(oid, oid + oidLen);
    std::string* fields[3] = { &t_sink->texts->name, &t_sink->texts->firmware, &t_sink->texts->variant };
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& want = t_sink->oids[i];
        // The encoded identifier may come with or without its tag and length.
        if (got == want
            || (want.size() > 2 && got.size() == want.size() - 2
                && std::equal(got.begin(), got.end(), want.begin() + 2)))
            *fields[i] = text;
    }
    t_sink->texts->answered = true;
    return 1;
}

PrinterTexts readTexts(const std::string& host, const std::string& community)
{
    PrinterTexts texts;
    TextSink sink;
    sink.texts = &texts;
    const char* oids[3] = { kOidSysName, kFirmwareVersionOid, kOidVariant };
    for (std::size_t i = 0; i < 3; ++i) {
        unsigned char buffer[64] {};
        const int n = EncodeOID(oids[i], buffer);
        if (n > 0)
            sink.oids[i].assign(buffer, buffer + n);
    }
    t_sink = &sink;
    const int ok = SNMPGetOperation(host.c_str(), community.c_str(), kReadTimeoutMs, 3, oids, textCallback);
    t_sink = nullptr;
    texts.answered = texts.answered && ok;
    return texts;
}

std::string macText(const unsigned char* bytes, int length)
{
    std::string out;
    char part[4];
    for (int i = 0; i < length; ++i) {
        std::snprintf(part, sizeof part, i ? ":%02x" : "%02x", bytes[i]);
        out += part;
    }
    return out;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Fills what one printer tells about itself.
void readPrinter(const AppSettings& settings, const ConfigSource& config, FleetPrinter& p)
{
    const PrinterTexts texts = readTexts(p.address, p.community);
    if (!texts.answered) {
        p.verdict = Verdict::NotAnswering;
        return;
    }
    if (!texts.name.empty())
        p.name = texts.name;
    p.firmware = texts.firmware;
    p.variant = texts.variant;
    PRINTER_STATUS status {};
    p.statusRead = NetworkReadStatusV4(p.address.c_str(), p.community.c_str(), kReadTimeoutMs, &status) != 0;
    if (p.statusRead) {
        p.statusCode = static_cast<unsigned>(status.printer_state) << 16
            | static_cast<unsigned>(status.error_class) << 8 | status.error_code;
        QString word;
        GetPrinterStatusText(settings, config, status, false, word, 64);
        p.statusWord = word.toStdString();
    }
    char model[64] {};
    if (GetModelName(p.address.c_str(), p.community.c_str(), model, sizeof model))
        p.model = model;
    unsigned char mac[8] {};
    int length = sizeof mac;
    if (GetRemotePhysAddress(p.address.c_str(), p.community.c_str(), kReadTimeoutMs, 1, mac, &length)
        && length > 0)
        p.physicalAddress = macText(mac, length);
}

// A printer answering over both families is one: by its physical address,
// the IPv4 row kept. Printers without one stay as they are.
void joinFamilies(std::vector<FleetPrinter>& printers)
{
    // IPv4 rows first, each family in address order, so a run lists alike each time.
    const auto order = [](const FleetPrinter& p) {
        const auto n = numericAddress(p.address);
        return std::make_tuple(p.family, n ? n->second : std::array<std::uint8_t, 16> {}, p.address);
    };
    std::stable_sort(printers.begin(), printers.end(),
                     [&](const FleetPrinter& a, const FleetPrinter& b) { return order(a) < order(b); });
    std::vector<FleetPrinter> out;
    for (FleetPrinter& p : printers) {
        const auto same = std::find_if(out.begin(), out.end(), [&](const FleetPrinter& o) {
            return (!p.physicalAddress.empty() && o.physicalAddress == p.physicalAddress)
                || o.address == p.address;
        });
        if (same == out.end())
            out.push_back(std::move(p));
        else if (same->otherAddress.empty() && same->address != p.address)
            same->otherAddress = p.address;
    }
    printers = std::move(out);
}

// What a turn's outcome words mean for the fleet.
Outcome outcomeOfTurn(const QString& words)
{
    if (words == QStringLiteral("not ready"))
        return Outcome::FailedNotGranted;
    if (words == QStringLiteral("status not read") || words == QStringLiteral("no connection")
        || words == QStringLiteral("channel not opened"))
        return Outcome::FailedConnect;
    if (words.startsWith(QStringLiteral("download error")))
        return Outcome::FailedDownloadError;
    if (words == QStringLiteral("cancelled"))
        return Outcome::Interrupted;
    return Outcome::FailedWrite;
}

bool connectFailure(const QString& words)
{
    return words == QStringLiteral("no connection") || words == QStringLiteral("channel not opened");
}

// Sleeps `pause` unless the run is cancelled first.
void pauseUnlessCancelled(std::chrono::milliseconds pause, const std::atomic<bool>& cancel)
{
    const auto end = Clock::now() + pause;
    while (!cancel && Clock::now() < end)
        std::this_thread::sleep_for(std::min<Clock::duration>(kCancelLook, end - Clock::now()));
}

} // namespace

std::string_view verdictText(Verdict verdict)
{
    switch (verdict) {
    case Verdict::Update:
        return "update";
    case Verdict::Follow:
        return "follow";
    case Verdict::NotGranted:
        return "not-granted";
    case Verdict::AtVersion:
        return "at-version";
    case Verdict::AlreadyVerified:
        return "already-verified";
    case Verdict::NotAnswering:
        return "not-answering";
    case Verdict::Filtered:
        return "filtered";
    }
    return "update";
}

FleetRun::FleetRun(const AppContext& context, const FirmwarePackage& package, std::string packageId,
                   const FleetOptions& options, History* history, FleetEvents& events,
                   const std::atomic<bool>& cancel)
    : m_context(context)
    , m_package(package)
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

std::vector<FleetPrinter> FleetRun::survey()
{
    const AppSettings& settings = m_context.settings;
    std::vector<FleetPrinter> printers;
    if (m_options.targets.empty()) {
        // Every printer that answers, not the exports' first 64 per family.
        prnnet::DiscoverOptions how;
        how.community = m_options.community;
        how.sysOids = settings.sysOidTexts();
        how.sendCount = settings.m_iPktCount;
        how.sendPauseMs = settings.m_iPktInterval;
        how.waitMs = settings.m_iWaitingTime;
        how.passes = settings.m_iRepeatCount;
        auto found = prnnet::discoverAgents(how);
        if (!found)
            m_events.warning("discovery did not run: no sysObjectID to look for (SysOID settings)");
        for (const prnnet::FoundAgent& d : found ? *found : std::vector<prnnet::FoundAgent>()) {
            FleetPrinter p;
            p.address = d.host();
            p.family = d.family;
            p.community = m_options.community;
            p.name = d.name;
            p.firmware = d.firmware;
            p.variant = d.variant;
            printers.push_back(std::move(p));
        }
    } else {
        for (const TargetSpec& t : m_options.targets) {
            FleetPrinter p;
            p.address = t.host;
            // A printer named by its host name is reached by its address, as
            // discovery would give it; the name stays until it tells its own.
            if (!numericAddress(t.host)) {
                char numeric[64] {};
                if (t.host.size() < 256 && NameResolution(t.host.c_str(), numeric)
                    && numericAddress(numeric)) {
                    p.address = numeric;
                    p.name = t.host;
                }
            }
            const auto n = numericAddress(p.address);
            p.family = n ? n->first : 4;
            p.community = t.community.empty() ? m_options.community : t.community;
            printers.push_back(std::move(p));
        }
    }
    const ConfigSource config = settings.config();
    forEachParallel(printers.size(), kSurveyThreads, [&](std::size_t i) {
        if (!m_cancel)
            readPrinter(settings, config, printers[i]);
    });
    joinFamilies(printers);
    for (FleetPrinter& p : printers)
        decide(p, config);
    m_events.surveyed(printers);
    return printers;
}

void FleetRun::decide(FleetPrinter& p, const ConfigSource& config) const
{
    if (p.verdict == Verdict::NotAnswering)
        return;
    const auto inRange = [&](const std::string& address) {
        return std::any_of(m_options.ranges.begin(), m_options.ranges.end(),
                           [&](const AddressRange& r) { return r.contains(address); });
    };
    if (!m_options.ranges.empty() && !inRange(p.address)
        && !(p.otherAddress.size() && inRange(p.otherAddress))) {
        p.verdict = Verdict::Filtered;
        p.detail = "outside the address ranges";
        return;
    }
    if (!m_options.models.empty()) {
        const std::string model = lower(p.model.empty() ? p.name : p.model);
        const bool match
            = std::any_of(m_options.models.begin(), m_options.models.end(),
                          [&](const std::string& m) { return model.find(lower(m)) != std::string::npos; });
        if (!match) {
            p.verdict = Verdict::Filtered;
            p.detail = "model " + (p.model.empty() ? std::string("unknown") : p.model);
            return;
        }
    }
    const std::string key = printerKey(p.identity());
    if (m_history && !m_options.force) {
        if (auto verified = m_history->lastVerified(key, m_packageId); verified && *verified) {
            p.verdict = Verdict::AlreadyVerified;
            p.detail = "verified at " + (*verified)->endedAt;
            return;
        }
        if (auto left = m_history->interruptedWhileRestarting(key, m_packageId); left && *left) {
            p.verdict = Verdict::Follow;
            p.detail = "left restarting by an interrupted run";
            return;
        }
    }
    if (!m_options.force && !m_expected.empty() && !p.firmware.empty()
        && compareVersions(p.firmware, m_expected) >= 0) {
        p.verdict = Verdict::AtVersion;
        p.detail = "runs " + p.firmware;
        return;
    }
    if (!p.statusRead) {
        p.verdict = Verdict::NotAnswering;
        p.detail = "status not read";
        return;
    }
    const unsigned char state = static_cast<unsigned char>(p.statusCode >> 16);
    const unsigned char errorClass = static_cast<unsigned char>(p.statusCode >> 8);
    const unsigned char errorCode = static_cast<unsigned char>(p.statusCode);
    if (!IsUpdateGranted(config, state, errorClass, errorCode)) {
        p.verdict = Verdict::NotGranted;
        p.detail = "status " + p.statusWord;
        return;
    }
    p.verdict = Verdict::Update;
}

FleetSummary FleetRun::summarize(const std::vector<FleetPrinter>& printers)
{
    FleetSummary s;
    s.found = static_cast<int>(printers.size());
    for (const FleetPrinter& p : printers) {
        if (!p.selected()) {
            ++s.skipped;
            continue;
        }
        ++s.selected;
        if (p.outcome == Outcome::Verified)
            ++s.verified;
        else if (p.outcome != Outcome::InProgress)
            ++s.failed;
    }
    return s;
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
    std::condition_variable wake;
    std::deque<FleetPrinter*> toSend;
    std::priority_queue<Following, std::vector<Following>, std::greater<>> toFollow;
    int open = 0; // printers not yet finished
    std::vector<DownloadContext*> transfers; // running, for a cancel
    std::mutex eventsMutex;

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
                warn(s.error);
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
                warn(s.error);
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

    void follow(FleetPrinter& p)
    {
        record(p, Step::Restarting);
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        toFollow.push({ &p, now + run.m_options.pollInterval, now + run.m_options.restartTimeout });
        wake.notify_all();
    }

    void sender();
    void follower();
    void send(FleetPrinter& p);
    // One look at a restarting printer; true when it is finished.
    bool poll(FleetPrinter& p, Clock::time_point deadline);
    void cancelWatch(const std::stop_token& stop);
};

namespace {

// The dialog's place in a turn, for a printer without a window: progress in
// steps of 10 %, the first error kept as the printer's detail.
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
    void showError(const QString&, const QString& text) override
    {
        if (m_error.isEmpty())
            m_error = text.simplified();
    }
    const QString& error() const { return m_error; }

private:
    FleetPrinter& m_printer;
    std::function<void()> m_onProgress;
    QString m_error;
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
    QString checkReadiness() override { return m_inner->checkReadiness(); }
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
            if (toSend.empty() || run.m_cancel)
                return;
            p = toSend.front();
            toSend.pop_front();
        }
        send(*p);
    }
}

void FleetRun::Scheduler::send(FleetPrinter& p)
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
            if (s.run.m_cancel)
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
    QString words;
    FleetView view(p, [&] {
        std::lock_guard lock(eventsMutex);
        run.m_events.progress(p);
    });
    record(p, Step::Readiness);
    for (int attempt = 0;; ++attempt) {
        int result = kTransferNotSent;
        words.clear();
        FleetLink link(MakeNetPrinterLink(ctx.settings, ctx.bound, address, transfer),
                       [&] { record(p, Step::Sending); });
        RunPrinterTurn(ctx.settings, run.m_package, kNetworkTurnPolicy, transfer, view,
                       TurnTarget { &address, &name, &variant, &result, &words }, link);
        // A retry only while the printer has had nothing of the package.
        if (attempt == 0 && connectFailure(words) && link.sent() == 0 && !run.m_cancel) {
            pauseUnlessCancelled(run.m_options.retryPause, run.m_cancel);
            if (!run.m_cancel) {
                transfer.stopState = kStopNone;
                continue;
            }
        }
        if (result == kTransferDone && words == QStringLiteral("updated"))
            break;
        registration.reset();
        p.detail = words.toStdString();
        if (p.detail.empty())
            p.detail = view.error().toStdString();
        finish(p, outcomeOfTurn(words));
        return;
    }
    registration.reset();
    p.detail.clear();
    if (run.m_cancel) {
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
        if (open == 0)
            return;
        if (run.m_cancel) {
            // What has not started is not started; what is still restarting
            // is left to a rerun.
            while (!toSend.empty()) {
                FleetPrinter* p = toSend.front();
                toSend.pop_front();
                lock.unlock();
                p->detail = "cancelled before its turn";
                finish(*p, Outcome::Interrupted);
                lock.lock();
            }
            while (!toFollow.empty()) {
                FleetPrinter* p = toFollow.top().printer;
                toFollow.pop();
                lock.unlock();
                p->detail = "cancelled during its restart";
                finish(*p, Outcome::Interrupted);
                lock.lock();
            }
        }
        if (toFollow.empty()) {
            wake.wait_for(lock, kCancelLook);
            continue;
        }
        const Following next = toFollow.top();
        if (next.due > Clock::now()) {
            wake.wait_until(lock, std::min(next.due, Clock::now() + kCancelLook));
            continue;
        }
        toFollow.pop();
        lock.unlock();
        const bool done = poll(*next.printer, next.deadline);
        lock.lock();
        if (!done)
            toFollow.push({ next.printer, Clock::now() + run.m_options.pollInterval, next.deadline });
    }
}

bool FleetRun::Scheduler::poll(FleetPrinter& p, Clock::time_point deadline)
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

void FleetRun::Scheduler::cancelWatch(const std::stop_token& stop)
{
    while (!stop.stop_requested()) {
        if (run.m_cancel) {
            std::lock_guard lock(mutex);
            for (DownloadContext* t : transfers)
                t->stopState = kStopCancelled;
            wake.notify_all();
        }
        std::this_thread::sleep_for(kCancelLook);
    }
}

FleetSummary FleetRun::run(std::vector<FleetPrinter>& printers)
{
    const auto start = Clock::now();
    Scheduler s(*this);
    for (FleetPrinter& p : printers) {
        if (!p.selected())
            continue;
        if (m_history) {
            auto id = m_history->beginAttempt(p.identity(), m_packageId, p.firmware);
            if (id)
                p.attemptId = *id;
            else
                s.warn(id.error);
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
        std::jthread watch([&s](const std::stop_token& stop) { s.cancelWatch(stop); });
        std::vector<std::jthread> pool;
        const int senders = std::clamp(m_options.parallel, 1, kMaxParallel);
        for (int i = 0; i < std::min<int>(senders, static_cast<int>(s.toSend.size())); ++i)
            pool.emplace_back([&s] { s.sender(); });
        for (int i = 0; i < kFollowThreads; ++i)
            pool.emplace_back([&s] { s.follower(); });
        for (std::jthread& t : pool)
            t.join();
    }
    FleetSummary summary = summarize(printers);
    summary.cancelled = m_cancel;
    summary.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return summary;
}

} // namespace fleet
