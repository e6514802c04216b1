// What a simulated printer received: every file under <out>/<printer>/files
// as <index>.bin, and one line per event in <out>/<printer>/received.log.
#pragma once

#include "prnsim/Digest.h"
#include "prnsim/PrinterModel.h"
#include "prnsim/StreamSplitter.h"

#include <filesystem>
#include <functional>
#include <platform/UniqueFd.h>
#include <string>

namespace prnsim {

using platform::UniqueFd;

class Recorder
{
public:
    // Creates the printer's folder and clears what an earlier run left in it.
    // Throws std::runtime_error when that fails.
    explicit Recorder(const std::filesystem::path& printerDir);

    // Appends one line; each line reaches the file at once.
    void log(const std::string& line);
    unsigned takeFileIndex() { return m_nextIndex++; }
    std::filesystem::path filePath(unsigned index) const;

private:
    std::filesystem::path m_filesDir;
    UniqueFd m_log;
    unsigned m_nextIndex = 0;
};

// Records the files of one connection.
class FileRecorder : public SplitterSink
{
public:
    // Called when a file's trailer has arrived, with the file's index.
    using TrailerHandler = std::function<void(unsigned, const Trailer&)>;

    FileRecorder(Recorder& recorder, TrailerHandler onTrailer);
    ~FileRecorder() override = default;

    void beginFile() override;
    void fileData(std::span<const uint8_t> bytes) override;
    void endFile(const std::optional<Trailer>& trailer) override;
    void subcommand(std::span<const uint8_t> bytes) override;
    void endRecord() override;
    void protocolError(const std::string& what) override;

    // Sub-command bytes beyond this are counted but not written to the log.
    static constexpr size_t kSubcommandLogLimit = 4096;

private:
    Recorder& m_recorder;
    TrailerHandler m_onTrailer;
    unsigned m_index = 0;
    bool m_haveFile = false;
    UniqueFd m_file;
    bool m_writeFailed = false;
    Sha256 m_sha;
    std::string m_digest;
    uint64_t m_bytes = 0;
    std::string m_trailer;
    std::vector<uint8_t> m_subcommand;
    uint64_t m_subcommandTotal = 0;
};

} // namespace prnsim
