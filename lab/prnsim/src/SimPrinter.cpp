/*
 * Joins one printer's model, recorder, SNMP side and raw port. Trailers found in the raw stream
 * come back through onTrailer to the model, and one that starts an update closes the port to new
 * connections until a timer ends the update.
 */
#include "SimPrinter.h"

#include "prnsim/PackageLog.h"

#include <filesystem>

namespace prnsim {

SimPrinter::SimPrinter(Loop& loop, const PrinterSettings& settings, size_t ordinal, const std::string& outDir,
                       bool reuse)
    : m_loop(loop)
    , m_fileSettings(settings)
    , m_recorder(std::filesystem::path(outDir) / settings.name)
{
    m_snmp.emplace(loop, settings, reuse);
    m_raw.emplace(loop, settings, m_recorder,
                  [this](unsigned index, const Trailer& t) { onTrailer(index, t); });
    // A port chosen by the system stays with its socket; the first one is
    // what the printer reports.
    PrinterSettings effective = settings;
    if (settings.rawPort == 0)
        effective.rawPort = m_raw->firstPort();
    if (settings.snmpPort == 0)
        effective.snmpPort = m_snmp->firstPort();
    // Built only after both sides have bound, because it needs the real port numbers.
    m_model = std::make_unique<PrinterModel>(effective, ordinal);
    m_snmp->start(*m_model);
    m_raw->start(*m_model);
}

SimPrinter::~SimPrinter()
{
    *m_alive = false;
    // Members are destroyed in reverse order, m_model before m_raw. Closing here lets a trailer
    // handler called at the end of a stream still find the model.
    closeConnections("shutdown");
}

std::string SimPrinter::endpoints() const
{
    return m_snmp->endpoints(name()) + m_raw->endpoints(name());
}

void SimPrinter::closeConnections(const std::string& reason)
{
    m_raw->closeConnections(reason);
}

void SimPrinter::onTrailer(unsigned index, const Trailer& trailer)
{
    const auto outcome = m_model->onTrailer(trailer);
    logTrailerOutcome(m_recorder, *m_model, index, outcome);
    if (outcome.package != PrinterModel::TrailerOutcome::Package::UpdateStarted)
        return;
    // A timer acts only for its own update: if update 1 is ended by a reload, the counter becomes
    // 2 and the timer holding 1 does nothing.
    const uint64_t generation = ++m_updateGeneration;
    m_loop.after(m_model->settings().updateTimeMs, [this, alive = m_alive, generation]() {
        if (!*alive || generation != m_updateGeneration)
            return;
        finishAndLogUpdate(m_recorder, *m_model);
        m_raw->syncListening();
    });
    m_raw->syncListening();
}

void SimPrinter::reload(const PrinterSettings& fresh)
{
    // Read before the reload, which may itself end the update.
    const bool wasUpdating = m_model->updating();
    const std::string changed = m_model->reload(m_fileSettings, fresh);
    m_fileSettings = fresh;
    if (changed.empty())
        return;
    if (wasUpdating && !m_model->updating())
        ++m_updateGeneration;
    m_recorder.log("reload " + changed + " state=" + std::to_string(m_model->state())
                   + " fault=" + describeFaults(m_model->settings().faults));
    m_raw->syncListening();
    m_raw->resumeStalled();
}

} // namespace prnsim
