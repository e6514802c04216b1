#include "fleet/FleetRun.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <platform/DisplayText.h>
#include <prnnet/Discover.h>
#include <prnnet/GetObjects.h>
#include <prnnet/prnnet.h>
#include <thread>
#include <transfer/Readiness.h>
#include <tuple>

// The survey: the printers found or named, each read once, joined across the
// two families, and the verdict of each.
namespace fleet {

namespace {

constexpr int kSurveyThreads = 32;
constexpr int kReadTimeoutMs = 2000;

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

// The longest printer text kept; a longer one is cut and said to be cut.
constexpr std::size_t kMaxText = 255;
constexpr int kTooBig = 1;

std::string keptText(const std::optional<std::string>& value)
{
    return value ? platform::cutText(*value, kMaxText) : std::string();
}

// The texts in one get, taken from a reply of any size. An agent that will
// not send them in one message (tooBig) is asked for one at a time; a text
// too long to come even alone is known only to be there, and shown cut.
PrinterTexts readTexts(const std::string& host, const std::string& community)
{
    const std::vector<std::string> oids = { kOidSysName, kFirmwareVersionOid, kOidVariant };
    PrinterTexts texts;
    std::optional<prnnet::GetReply> reply = prnnet::getObjects(host, community, kReadTimeoutMs, oids);
    if (reply && reply->errorStatus == kTooBig) {
        for (std::size_t i = 0; reply && i < oids.size(); ++i) {
            const auto one = prnnet::getObjects(host, community, kReadTimeoutMs, { oids[i] });
            if (one && one->errorStatus == 0)
                reply->values[i] = one->values[0];
            else if (one && one->errorStatus == kTooBig)
                reply->values[i] = platform::markCut({});
            else
                reply.reset();
        }
        if (reply)
            reply->errorStatus = 0;
    }
    if (!reply || reply->errorStatus != 0)
        return texts;
    texts.answered = true;
    texts.name = keptText(reply->values[0]);
    texts.firmware = keptText(reply->values[1]);
    texts.variant = keptText(reply->values[2]);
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

Readiness readinessOf(StatusWord word)
{
    switch (word) {
    case StatusWord::NotComplete:
        return Readiness::Ready;
    case StatusWord::Updating:
        return Readiness::Updating;
    case StatusWord::Completed:
        return Readiness::Completed;
    case StatusWord::NotReady:
        break;
    }
    return Readiness::NotReady;
}

// Fills what one printer tells about itself.
void readPrinter(const AppSettings& settings, const ConfigSource& config, FleetPrinter& p)
{
    // A status that cannot be read shows the word the printer lists show then.
    p.statusWord = LoadText(settings, static_cast<int>(StatusWord::NotReady)).toStdString();
    p.readiness = Readiness::NoAnswer;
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
        const StatusWord word = PrinterStatusWord(config, status, false);
        p.statusWord = LoadText(settings, static_cast<int>(word)).toStdString();
        p.readiness = readinessOf(word);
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

// A printer answering over both families is one: one IPv4 and one IPv6 row
// of the same physical address become the IPv4 row. More rows of one
// physical address (a cloned or zeroed MAC, or a printer copying its
// neighbour's) cannot be told apart by it: each stays a printer, marked.
// Printers without one stay as they are; an address named twice is one.
// `named`: the printers were named, not discovered.
void joinFamilies(std::vector<FleetPrinter>& printers, bool named)
{
    // IPv4 rows first, each family in address order, so a run lists alike each time.
    const auto order = [](const FleetPrinter& p) {
        const auto n = numericAddress(p.address);
        return std::make_tuple(p.family, n ? n->second : std::array<std::uint8_t, 16> {}, p.address);
    };
    std::stable_sort(printers.begin(), printers.end(),
                     [&](const FleetPrinter& a, const FleetPrinter& b) { return order(a) < order(b); });
    std::vector<FleetPrinter> unique;
    for (FleetPrinter& p : printers)
        if (std::none_of(unique.begin(), unique.end(),
                         [&](const FleetPrinter& o) { return o.address == p.address; }))
            unique.push_back(std::move(p));

    std::map<std::string, std::vector<std::size_t>> byPhysical;
    for (std::size_t i = 0; i < unique.size(); ++i)
        if (!unique[i].physicalAddress.empty())
            byPhysical[unique[i].physicalAddress].push_back(i);
    std::vector<bool> joined(unique.size(), false);
    for (const auto& [physical, rows] : byPhysical) {
        if (rows.size() < 2)
            continue;
        if (rows.size() == 2 && unique[rows[0]].family != unique[rows[1]].family) {
            unique[rows[0]].otherAddress = unique[rows[1]].address;
            joined[rows[1]] = true;
            continue;
        }
        for (const std::size_t r : rows)
            for (const std::size_t o : rows)
                if (o != r)
                    unique[r].sharesPhysicalAddressWith.push_back(unique[o].address);
        // Discovered over both families, the IPv6 rows cannot be paired with
        // the IPv4 ones: the IPv4 rows are updated, the others held back.
        const bool anyIpv4
            = std::any_of(rows.begin(), rows.end(), [&](std::size_t r) { return unique[r].family == 4; });
        for (const std::size_t r : rows)
            if (!named && anyIpv4 && unique[r].family == 6 && unique[r].verdict != Verdict::NotAnswering) {
                unique[r].verdict = Verdict::Ambiguous;
                unique[r].detail
                    = "may be one of the IPv4 printers of its physical address; name it to update it";
            }
    }
    printers.clear();
    for (std::size_t i = 0; i < unique.size(); ++i)
        if (!joined[i])
            printers.push_back(std::move(unique[i]));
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
    case Verdict::Ambiguous:
        return "ambiguous";
    }
    return "update";
}

std::string_view readinessText(Readiness readiness)
{
    switch (readiness) {
    case Readiness::Ready:
        return "ready";
    case Readiness::Updating:
        return "updating";
    case Readiness::NotReady:
        return "not ready";
    case Readiness::Completed:
        return "completed";
    case Readiness::NoAnswer:
        break;
    }
    return "no answer";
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
            p.name = d.nameCut ? platform::markCut(d.name) : d.name;
            p.firmware = d.firmware;
            p.variant = d.variant;
            printers.push_back(std::move(p));
        }
    } else {
        for (const TargetSpec& t : m_options.targets) {
            FleetPrinter p;
            // A printer named by its host name is reached by the address it
            // resolved to, as discovery would give it; the name stays until
            // it tells its own.
            p.address = t.address.empty() ? t.host : t.address;
            if (p.address != t.host)
                p.name = t.host;
            const auto n = numericAddress(p.address);
            p.family = n ? n->first : 4;
            p.community = t.community.empty() ? m_options.community : t.community;
            printers.push_back(std::move(p));
        }
    }
    const ConfigSource config = settings.config();
    forEachParallel(printers.size(), kSurveyThreads, [&](std::size_t i) {
        if (!m_cancel.raised())
            readPrinter(settings, config, printers[i]);
    });
    joinFamilies(printers, !m_options.targets.empty());
    for (FleetPrinter& p : printers)
        decide(p, config);
    m_events.surveyed(printers);
    return printers;
}

void FleetRun::decide(FleetPrinter& p, const ConfigSource& config) const
{
    if (p.verdict == Verdict::NotAnswering || p.verdict == Verdict::Ambiguous)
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
    // A record of a verified update counts only while the printer still
    // reports that version: one reset or downgraded since is selected again.
    std::string verifiedBefore;
    if (m_history) {
        if (auto verified = m_history->lastVerified(key, m_packageId);
            !m_options.force && verified && *verified) {
            const Attempt& record = **verified;
            const std::string& version = m_expected.empty() ? record.versionAfter : m_expected;
            if (!p.firmware.empty() && compareVersions(p.firmware, version) == 0) {
                p.verdict = Verdict::AlreadyVerified;
                p.detail = "verified at " + record.endedAt;
                return;
            }
            verifiedBefore = "verified at " + record.endedAt + ", reports "
                + (p.firmware.empty() ? std::string("no version") : p.firmware) + " now";
        }
        // Never sent to again while it may still be taking the package in,
        // not even with --force.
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
    const auto withHistory = [&](std::string detail) {
        if (verifiedBefore.empty())
            return detail;
        return detail.empty() ? verifiedBefore : detail + "; " + verifiedBefore;
    };
    if (!p.statusRead) {
        p.verdict = Verdict::NotAnswering;
        p.detail = withHistory("status not read");
        return;
    }
    const unsigned char state = static_cast<unsigned char>(p.statusCode >> 16);
    const unsigned char errorClass = static_cast<unsigned char>(p.statusCode >> 8);
    const unsigned char errorCode = static_cast<unsigned char>(p.statusCode);
    if (!IsUpdateGranted(config, state, errorClass, errorCode)) {
        p.verdict = Verdict::NotGranted;
        p.detail = withHistory("status " + p.statusWord);
        return;
    }
    p.verdict = Verdict::Update;
    p.detail = withHistory({});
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

} // namespace fleet
