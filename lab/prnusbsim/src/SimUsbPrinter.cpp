/*
 * Answers a program that talks to a simulated printer over one channel at a time. A write is
 * either a query, whose reply waits in the session until the bulk IN side takes it, or firmware
 * stream, which goes through the session's splitter to the recorder. Trailers reach the model and
 * may start an update that ends later on the timers' thread. m_mutex guards the session, the model
 * and the settings; closeLocked, answerQuery and onTrailer expect it to be held already.
 */
#include "SimUsbPrinter.h"

#include "prnsim/PackageLog.h"
#include "prnsim/StreamSplitter.h"
#include "prnusbsim/DirectChannel.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>

namespace prnusbsim {

namespace {

void putText(std::vector<uint8_t>& reply, std::size_t offset, std::size_t room, const std::string& text)
{
    // One byte of the room stays zero as the terminator, so a longer text is cut: a room of 64
    // takes at most 63 characters.
    const std::size_t n = std::min(text.size(), room - 1);
    std::copy_n(text.begin(), n, reply.begin() + static_cast<std::ptrdiff_t>(offset));
}

} // namespace

// One channel: from the claim of the printer interface to its release.
struct SimUsbPrinter::Session
{
    Session(unsigned sessionId, prnsim::Recorder& recorder, prnsim::FileRecorder::TrailerHandler onTrailer)
        : id(sessionId)
        , files(recorder, std::move(onTrailer))
        , splitter(files)
    {
    }

    unsigned id;
    // Stream bytes accepted so far, queries not counted; the write-fail and unplug limits are
    // measured against it.
    uint64_t bytes = 0;
    bool failed = false; // write-fail struck: every later write stalls
    std::deque<uint8_t> reply; // query replies for bulk in
    prnsim::FileRecorder files;
    // Built from files, so it must stay declared after it: members are initialized in order of
    // declaration.
    prnsim::StreamSplitter splitter;
};

std::vector<uint8_t> infoReply(const UsbPrinterSettings& s, const std::string& firmwareVersion,
                               const std::string& variant)
{
    std::vector<uint8_t> r(kInfoReplySize, 0);
    r[0] = 0x1B;
    r[1] = s.faults.queryStatus ? 1 : 0;
    const std::string serial = s.faults.longSerial ? std::string(32, 'L') : s.serial;
    // A bell in the version: the text is not printable.
    const std::string version = s.faults.fwControl ? firmwareVersion + "\a" : firmwareVersion;
    // The fields adjoin (44 + 160 = 204, 204 + 64 = 268), so changing one room means moving what
    // follows. Bytes not written stay zero.
    putText(r, 44, 160, serial);
    putText(r, 204, 64, version);
    putText(r, 268, kInfoReplySize - 268, variant);
    return r;
}

std::vector<uint8_t> nameReply(const UsbPrinterSettings& s)
{
    std::vector<uint8_t> r(kNameReplySize, 0);
    r[0] = 0x1B;
    r[1] = s.faults.queryStatus ? 1 : 0;
    putText(r, 12, kNameReplySize - 12, s.usbName);
    return r;
}

SimUsbPrinter::SimUsbPrinter(const UsbPrinterSettings& settings, std::size_t ordinal,
                             const std::string& outDir, Timers& timers)
    : m_settings(settings)
    , m_fileSettings(settings)
    , m_timers(timers)
    , m_model(settings.printer, ordinal)
    , m_recorder(std::filesystem::path(outDir) / settings.printer.name)
{
}

SimUsbPrinter::~SimUsbPrinter()
{
    std::lock_guard lock(m_mutex);
    *m_alive = false;
    // Ends an open channel while the recorder and the model still exist, so its last data and its
    // close line are kept.
    closeLocked("shutdown");
}

void SimUsbPrinter::setUsbFaults(const UsbFaults& faults)
{
    std::lock_guard lock(m_mutex);
    m_settings.faults = faults;
}

void SimUsbPrinter::reload(const UsbPrinterSettings& fresh)
{
    std::lock_guard lock(m_mutex);
    const bool wasUpdating = m_model.updating();
    std::string changed = m_model.reload(m_fileSettings.printer, fresh.printer);
    // Compared with the last reading, not with the faults in force: faults set through
    // setUsbFaults survive a reload whose file still says the same as before.
    if (m_fileSettings.faults != fresh.faults) {
        m_settings.faults = fresh.faults;
        changed += std::string(changed.empty() ? "" : ",") + "usb-fault";
    }
    m_fileSettings = fresh;
    if (changed.empty())
        return;
    // The reload itself ended the update, so the timer still pending for it must find a newer
    // generation and do nothing.
    if (wasUpdating && !m_model.updating())
        ++m_updateGeneration;
    m_recorder.log("reload " + changed + " state=" + std::to_string(m_model.state())
                   + " fault=" + prnsim::describeFaults(m_model.settings().faults)
                   + " usb-fault=" + describeUsbFaults(m_settings.faults));
}

std::string SimUsbPrinter::deviceId()
{
    std::lock_guard lock(m_mutex);
    // The configured serial number, also under the long-serial fault, which changes only the
    // information reply.
    return m_model.deviceId() + "CLS:PRINTER;SN:" + m_settings.serial + ";";
}

uint8_t SimUsbPrinter::portStatus()
{
    return 0x18; // selected, no error
}

bool SimUsbPrinter::refusesClaim()
{
    std::lock_guard lock(m_mutex);
    return m_settings.faults.noClaim;
}

void SimUsbPrinter::openChannel(const std::string& peer)
{
    std::lock_guard lock(m_mutex);
    m_session = std::make_unique<Session>(
        m_nextSession++, m_recorder,
        [this](unsigned index, const prnsim::Trailer& t) { onTrailer(index, t); });
    m_recorder.log("open " + std::to_string(m_session->id) + " peer=" + peer);
}

void SimUsbPrinter::closeChannel(const std::string& how)
{
    std::lock_guard lock(m_mutex);
    closeLocked(how);
}

void SimUsbPrinter::closeLocked(const std::string& how)
{
    if (!m_session)
        return;
    // Before the close line and the reset: finishing can still hand data to the recorder, which
    // belongs to this session.
    m_session->splitter.finish();
    m_recorder.log("close " + std::to_string(m_session->id) + " bytes=" + std::to_string(m_session->bytes)
                   + (how.empty() ? "" : " " + how));
    m_session.reset();
}

PrinterFunction::Written SimUsbPrinter::write(std::span<const uint8_t> data)
{
    std::lock_guard lock(m_mutex);
    // Comes before the query check, so after write-fail has struck queries stall as well.
    if (!m_session || m_session->failed)
        return { 0, WriteEnd::Stalled };
    Session& s = *m_session;
    if (answerQuery(s, data))
        return { data.size(), WriteEnd::Done };
    std::size_t accept = data.size();
    // Shortens accept so that the channel's total stops at the limit, and tells whether it did.
    // With a limit of 100 and 90 bytes taken, a write of 20 is cut to 10. A write that ends
    // exactly at 100 does not trip it; the next byte does, with 0 accepted.
    const auto limit = [&](const std::optional<uint64_t>& after) {
        if (after && s.bytes + accept > *after) {
            accept = static_cast<std::size_t>(*after > s.bytes ? *after - s.bytes : 0);
            return true;
        }
        return false;
    };
    if (limit(m_settings.faults.writeFailAfter))
        s.failed = true;
    // Works on what write-fail left of the write, so the unplug strikes only if its limit lies
    // below that. With 90 bytes taken, write-fail at 100 and unplug at 95, a write of 20 delivers
    // 5 and ends in the unplug.
    const bool unplug = limit(m_settings.faults.unplugAfter);
    s.splitter.feed(data.first(accept));
    s.bytes += accept;
    // An unplug within the same write wins over the stall.
    if (unplug)
        return { accept, WriteEnd::Gone };
    return { accept, s.failed ? WriteEnd::Stalled : WriteEnd::Done };
}

// A query of the direct channel queues its reply for bulk in.
bool SimUsbPrinter::answerQuery(Session& s, std::span<const uint8_t> data)
{
    // A query has to arrive as one write of exactly this size; a longer write that merely begins
    // with one is taken as stream.
    if (data.size() != kQuerySize)
        return false;
    const bool info = std::equal(data.begin(), data.end(), kInfoQuery);
    if (!info && !std::equal(data.begin(), data.end(), kNameQuery))
        return false;
    const auto reply = info ? infoReply(m_settings, m_model.firmwareVersion(), m_model.settings().variant)
                            : nameReply(m_settings);
    s.reply.insert(s.reply.end(), reply.begin(), reply.end());
    m_recorder.log(std::string("query ") + (info ? "info" : "name") + " status=" + std::to_string(reply[1]));
    return true;
}

bool SimUsbPrinter::hasReply()
{
    std::lock_guard lock(m_mutex);
    return m_session && !m_session->reply.empty();
}

std::size_t SimUsbPrinter::takeReply(std::span<uint8_t> into)
{
    std::lock_guard lock(m_mutex);
    if (!m_session)
        return 0;
    auto& reply = m_session->reply;
    // What does not fit stays queued for the next call, in order; what is left when the channel
    // closes goes with the session.
    const std::size_t n = std::min(reply.size(), into.size());
    std::copy_n(reply.begin(), n, into.begin());
    reply.erase(reply.begin(), reply.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void SimUsbPrinter::unplugged()
{
    std::lock_guard lock(m_mutex);
    closeLocked("fault=unplug");
    m_recorder.log("unplugged");
}

void SimUsbPrinter::pluggedIn()
{
    std::lock_guard lock(m_mutex);
    m_recorder.log("plugged in");
}

void SimUsbPrinter::onTrailer(unsigned index, const prnsim::Trailer& trailer)
{
    // Takes no lock: the splitter is fed and finished only with m_mutex held, and locking it again
    // here would hang.
    const auto outcome = m_model.onTrailer(trailer);
    prnsim::logTrailerOutcome(m_recorder, m_model, index, outcome);
    if (outcome.package != prnsim::PrinterModel::TrailerOutcome::Package::UpdateStarted)
        return;
    // Marks this update as the current one. If a second update starts before the first timer
    // fires, that timer holds 1, finds 2 and leaves the model alone.
    const uint64_t generation = ++m_updateGeneration;
    m_timers.after(m_model.settings().updateTimeMs, [this, alive = m_alive, generation] {
        std::lock_guard lock(m_mutex);
        if (!*alive || generation != m_updateGeneration)
            return;
        prnsim::finishAndLogUpdate(m_recorder, m_model);
    });
}

} // namespace prnusbsim
