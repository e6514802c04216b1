/*
 * Puts what a printer receives on disk: numbered .bin files for the data and received.log for the
 * events. A FileRecorder collects the bytes, hash, trailer and subcommand of one file at a time,
 * and endRecord turns them into a single log line. The digest exists only once endFile has run, so
 * the order is beginFile, fileData, endFile, endRecord. FileRecorders of parallel connections
 * share one Recorder, which hands out the file indexes.
 */
#include "prnsim/Recorder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace prnsim {

namespace {

// write may take only part of the data, so this goes on with the rest until nothing is left. After
// a failed write errno is still set for the caller's message.
bool writeAll(int fd, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Accepts "12.bin" but not "a1.bin" or "12.txt", so foreign files in the folder survive the
// clean-up.
bool isIndexFile(const fs::path& p)
{
    const std::string stem = p.stem().string();
    return p.extension() == ".bin" && !stem.empty()
        && stem.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

Recorder::Recorder(const fs::path& printerDir)
    : m_filesDir(printerDir / "files")
{
    std::error_code ec;
    fs::create_directories(m_filesDir, ec);
    if (ec)
        throw std::runtime_error("cannot create " + m_filesDir.string() + ": " + ec.message());
    // Only the files this program writes are removed.
    for (const auto& entry : fs::directory_iterator(m_filesDir, ec)) {
        if (entry.is_regular_file() && isIndexFile(entry.path()))
            fs::remove(entry.path(), ec);
    }
    const fs::path logPath = printerDir / "received.log";
    // O_TRUNC starts each run with an empty log; O_APPEND puts every later write at the end.
    m_log.reset(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    if (!m_log)
        throw std::runtime_error("cannot write " + logPath.string() + ": " + std::strerror(errno));
}

void Recorder::log(const std::string& line)
{
    const std::string text = line + "\n";
    writeAll(m_log.get(), reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

fs::path Recorder::filePath(unsigned index) const
{
    return m_filesDir / (std::to_string(index) + ".bin");
}

FileRecorder::FileRecorder(Recorder& recorder, TrailerHandler onTrailer)
    : m_recorder(recorder)
    , m_onTrailer(std::move(onTrailer))
{
}

void FileRecorder::beginFile()
{
    m_index = m_recorder.takeFileIndex();
    m_haveFile = true;
    // One object serves a connection's files in turn, so all that is left of the previous record
    // is cleared here.
    m_sha = Sha256();
    m_digest.clear();
    m_bytes = 0;
    m_trailer = "none";
    m_subcommand.clear();
    m_subcommandTotal = 0;
    m_writeFailed = false;
    const fs::path path = m_recorder.filePath(m_index);
    m_file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!m_file) {
        m_writeFailed = true;
        m_recorder.log("error file " + std::to_string(m_index) + ": cannot write " + path.string() + ": "
                       + std::strerror(errno));
    }
}

void FileRecorder::fileData(std::span<const uint8_t> bytes)
{
    // Hash and count cover the bytes received, not those written, so the log line stays right even
    // when the disk is full.
    m_sha.update(bytes);
    m_bytes += bytes.size();
    if (!m_writeFailed && !writeAll(m_file.get(), bytes.data(), bytes.size())) {
        // From here on the file is no longer written, and the failure is logged once instead of
        // for each further chunk.
        m_writeFailed = true;
        m_recorder.log("error file " + std::to_string(m_index) + ": write failed: " + std::strerror(errno));
    }
}

void FileRecorder::endFile(const std::optional<Trailer>& trailer)
{
    m_file.reset();
    m_digest = toHex(m_sha.finish());
    // Without a trailer the record keeps "none" and the handler is not called.
    if (!trailer)
        return;
    m_trailer = toHex(*trailer, true);
    // An unknown trailer is only logged as an error; the handler still gets it.
    if (*trailer != kTrailerNext && *trailer != kTrailerLast && *trailer != kTrailerCancel)
        m_recorder.log("error file " + std::to_string(m_index) + ": unknown trailer " + m_trailer);
    if (m_onTrailer)
        m_onTrailer(m_index, *trailer);
}

void FileRecorder::subcommand(std::span<const uint8_t> bytes)
{
    m_subcommandTotal += bytes.size();
    // With room for 10 more bytes and 25 arriving, 10 are kept while the total grows by 25. The
    // inner min keeps the unsigned subtraction from wrapping.
    const size_t room = kSubcommandLogLimit - std::min(kSubcommandLogLimit, m_subcommand.size());
    m_subcommand.insert(m_subcommand.end(), bytes.begin(),
                        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(room, bytes.size())));
}

void FileRecorder::endRecord()
{
    if (!m_haveFile)
        return;
    std::string sub = m_subcommand.empty() ? "-" : toHex(m_subcommand, true);
    // The total exceeds the kept bytes only when some were cut off; the suffix then gives the full
    // length.
    if (m_subcommandTotal > m_subcommand.size())
        sub += "...(" + std::to_string(m_subcommandTotal) + " bytes)";
    m_recorder.log("file " + std::to_string(m_index) + " bytes=" + std::to_string(m_bytes)
                   + " sha256=" + m_digest + " trailer=" + m_trailer + " subcmd=" + sub);
    m_haveFile = false;
}

void FileRecorder::protocolError(const std::string& what)
{
    m_recorder.log("error file " + std::to_string(m_index) + ": " + what);
}

} // namespace prnsim
