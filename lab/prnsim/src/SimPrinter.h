// One simulated printer: its model (objects, state, package), what it
// records, its SNMP side and its raw print port.
#pragma once

#include "Loop.h"
#include "RawPort.h"
#include "SnmpSide.h"
#include "prnsim/Config.h"
#include "prnsim/PrinterModel.h"
#include "prnsim/Recorder.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace prnsim {

class SimPrinter
{
public:
    // Binds every socket and prepares the output folder. `ordinal` is the
    // printer's position in the process, from 0. Throws StartError or
    // std::runtime_error.
    SimPrinter(Loop& loop, const PrinterSettings& settings, size_t ordinal, const std::string& outDir,
               bool reuse);
    ~SimPrinter();
    SimPrinter(const SimPrinter&) = delete;
    SimPrinter& operator=(const SimPrinter&) = delete;

    const std::string& name() const { return m_fileSettings.name; }
    std::string endpoints() const;
    // Takes over the values that changed in the file since the last reading.
    void reload(const PrinterSettings& fresh);
    void closeConnections(const std::string& reason);

private:
    void onTrailer(unsigned index, const Trailer& trailer);

    Loop& m_loop;
    PrinterSettings m_fileSettings; // as configured, for comparing on reload
    Recorder m_recorder;
    std::optional<SnmpSide> m_snmp;
    std::optional<RawPort> m_raw;
    std::unique_ptr<PrinterModel> m_model;
    uint64_t m_updateGeneration = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace prnsim
