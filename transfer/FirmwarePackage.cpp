/*
 * Reads firmware entries from the FwN sections of a configuration, opens the files they name, and
 * streams file blocks and follow-up commands to a sink. A FirmwareFile, opened by path or over a
 * sealed copy, feeds SendFileBlocks until a short block marks its end; SendEntryTail then plays
 * the entry's pauses and sub-commands. A sink returns the number of bytes it took, and a count
 * other than the one asked for is a failure, except in WriteFully, which sends the rest again. A
 * stop flag is polled only in the pauses and between commands, not while file blocks are being
 * sent.
 */
#include "transfer/FirmwarePackage.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <platform/SealedCopy.h>
#include <platform/TextScan.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kNameChars = 64;
constexpr int kShortTextChars = 32;
constexpr int kCmdTextChars = 512;
// Upper bound on how long a pause goes on after a stop was requested.
constexpr int kPauseSliceMs = 1000;
constexpr std::size_t kReadAhead = std::size_t { 16 } * kFirmwareBlockSize;

QString sectionName(int n)
{
    return QStringLiteral("Fw%1").arg(n);
}

QString readString(const ConfigSource& src, const QString& section, const QString& key, const QString& def,
                   int size)
{
    QString value;
    ReadConfigString(src, section, key, def, value, size);
    return value;
}

int readInt(const ConfigSource& src, const QString& section, const QString& key, int def)
{
    return ReadConfigInt(src, section, key, def);
}

// A null flag means the caller offers no way to stop.
bool stopRequested(const std::atomic<int>* stop)
{
    return stop && stop->load() != 0;
}

} // namespace

// Each whitespace-separated token gives at most one byte, and parsing ends at kMaxSubCommandBytes.
// For example, "1B 1FF" gives 1B and FF, a count of 2. Elements of out past the returned count are
// left as they were.
int ParseSubCommand(const QString& text, unsigned char (&out)[kMaxSubCommandBytes])
{
    const std::u16string_view s(reinterpret_cast<const char16_t*>(text.utf16()),
                                static_cast<std::size_t>(text.size()));
    std::size_t i = 0;
    int count = 0;
    while (count < kMaxSubCommandBytes) {
        while (i < s.size() && textscan::isSpace(s[i]))
            ++i;
        if (i >= s.size())
            break;
        // One "%x" number; only its low 8 bits are kept, so wrapping is harmless.
        if (const textscan::HexNumber n = textscan::scanHex(s, i); n.found)
            out[count++] = static_cast<unsigned char>(n.value);
        // Whatever remains of the token is passed over, so "1B zz 40" gives the two bytes 1B and
        // 40.
        while (i < s.size() && !textscan::isSpace(s[i]))
            ++i;
    }
    return count;
}

// The entry is reset first, so nothing of an earlier load survives. A true result means only that
// n was not negative: absent keys take the defaults given here and are not reported.
bool LoadFirmwareEntry(const ConfigSource& src, int n, FirmwareEntry& entry)
{
    entry = FirmwareEntry {};
    if (n < 0)
        return false;
    const QString section = sectionName(n);
    entry.Content
        = readString(src, section, QStringLiteral("Content"), QStringLiteral("GeneralFW"), kShortTextChars);
    entry.Version
        = readString(src, section, QStringLiteral("Version"), QStringLiteral("00.00.00"), kShortTextChars);
    entry.PostDelay = readInt(src, section, QStringLiteral("PostDelay"), 0);
    // The entry holds kMaxSubCommands; a larger or negative count must not
    // index past it.
    entry.SubCmdCnt = std::clamp(readInt(src, section, QStringLiteral("SubCmdCnt"), 0), 0, kMaxSubCommands);
    for (int k = 0; k < entry.SubCmdCnt; ++k) {
        const QString cmd
            = readString(src, section, QStringLiteral("Cmd%1").arg(k), QString(), kCmdTextChars);
        entry.CmdLen[k] = ParseSubCommand(cmd, entry.Cmd[k]);
        entry.CmdPostDelay[k] = readInt(src, section, QStringLiteral("Cmd%1_PostDelay").arg(k), 0);
    }
    return true;
}

QString FirmwareFilePath(const QString& moduleDir, const QString& name)
{
    return moduleDir + u'/' + name;
}

QString CommandLineFileName(const ConfigSource& src, int n)
{
    return readString(src, sectionName(n), QStringLiteral("FileName"), QString(), kNameChars);
}

// An invalid count gives a package without rows. Otherwise packageComplete starts at 1 and is
// cleared by any row whose size is negative or zero. With FileSize=1000 in one section and a
// 500-byte file without FileSize in another, totalSize becomes 1500.
FirmwarePackage LoadFirmwarePackage(const ConfigSource& src, const QString& moduleDir, int fwCount)
{
    FirmwarePackage package;
    if (!FirmwareCountValid(fwCount))
        return package;
    package.packageComplete = 1;
    package.rows.resize(static_cast<std::size_t>(fwCount));
    for (int n = 0; n < fwCount; ++n) {
        FirmwareRow& row = package.rows[static_cast<std::size_t>(n)];
        const QString section = sectionName(n);
        row.FileName = CommandLineFileName(src, n);
        row.ReleaseDate = readString(src, section, QStringLiteral("ReleaseDate"), QString(), kShortTextChars);
        LoadFirmwareEntry(src, n, row.entry);

        const int declared = readInt(src, section, QStringLiteral("FileSize"), 0);
        if (declared != 0) {
            // A declared size stands for the file, which is not looked at. A
            // negative one is no size: the transfer divides by the total.
            row.size = declared;
            if (declared < 0)
                package.packageComplete = 0;
        } else {
            // No declared size, so the file itself is measured. A file that cannot be opened and
            // an empty one both count as 0 and make the package incomplete.
            FirmwareFile file;
            row.size = file.open(FirmwareFilePath(moduleDir, row.FileName)) ? file.size() : 0;
            if (row.size == 0)
                package.packageComplete = 0;
        }
        package.totalSize += row.size;
    }
    return package;
}

// Entries other than MCUFW use the row's FileName. For MCUFW the first two characters of the
// variant code, cut at a NUL, select the key: "12AB" reads FileName_12. If that key is absent, the
// path is the module directory with a slash, which FirmwareFile::open refuses because it is not a
// regular file.
QString ChooseFirmwareFile(const ConfigSource& src, const QString& moduleDir, int n, const FirmwareRow& row,
                           std::string_view variantCode)
{
    if (row.entry.Content.compare(QStringLiteral("MCUFW"), Qt::CaseInsensitive) != 0)
        return FirmwareFilePath(moduleDir, row.FileName);
    std::string_view code = variantCode.substr(0, 2);
    code = code.substr(0, code.find('\0'));
    const QString key
        = QStringLiteral("FileName_") + QString::fromUtf8(code.data(), static_cast<qsizetype>(code.size()));
    return FirmwareFilePath(moduleDir, readString(src, sectionName(n), key, QString(), kNameChars));
}

// On failure the object stays closed, and the local descriptor is released on return.
bool FirmwareFile::open(const QString& path)
{
    close();
    // Non-blocking only for the open itself, so a FIFO named in the
    // configuration cannot hang it; it is then refused as not a regular file.
    const QByteArray name = QFile::encodeName(path);
    platform::UniqueFd fd(::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st
    {
    };
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // m_owned closes the descriptor later; m_fd is the one that reads go through, whether owned or
    // borrowed.
    m_owned = std::move(fd);
    m_fd = m_owned.get();
    m_size = st.st_size;
    return true;
}

// The descriptor is borrowed: m_owned stays empty, so close() leaves it open. The copy must
// therefore outlive all reading through this object.
bool FirmwareFile::open(const platform::SealedCopy& copy)
{
    close();
    m_fd = copy.fd();
    m_size = static_cast<qint64>(copy.size());
    return m_fd >= 0;
}

void FirmwareFile::close()
{
    m_owned.reset();
    m_fd = -1;
    m_size = 0;
    m_offset = 0;
    m_finished = false;
    // Equal positions mark the read-ahead as empty, so bytes of the previous file cannot leak into
    // the next. The buffer itself is kept for reuse.
    m_aheadAt = m_aheadLen = 0;
}

// Returns a full block until the file ends, then one short block, then -1. A file of exactly two
// blocks gives full, full, 0, -1, so the end is always signalled by a count below
// kFirmwareBlockSize. A read error also returns -1, and bytes already copied into block must then
// be ignored.
int FirmwareFile::readBlock(unsigned char* block)
{
    if (m_fd < 0 || m_finished || !block)
        return -1;
    int got = 0;
    while (got < kFirmwareBlockSize) {
        if (m_aheadAt == m_aheadLen) {
            if (!m_ahead)
                m_ahead = std::make_unique<unsigned char[]>(kReadAhead);
            // Positioned reads: a copy shared by several senders has no
            // offset of its own to fight over.
            const ssize_t r = ::pread(m_fd, m_ahead.get(), kReadAhead, static_cast<off_t>(m_offset));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return -1;
            if (r == 0)
                break;
            m_offset += r;
            m_aheadAt = 0;
            m_aheadLen = static_cast<int>(r);
        }
        // The read-ahead may hold less than the block still needs, for instance after a short
        // pread, so the loop refills it and goes on.
        const int n = std::min(kFirmwareBlockSize - got, m_aheadLen - m_aheadAt);
        std::memcpy(block + got, m_ahead.get() + m_aheadAt, static_cast<std::size_t>(n));
        m_aheadAt += n;
        got += n;
    }
    if (got < kFirmwareBlockSize)
        m_finished = true;
    return got;
}

// The file must be freshly opened, as a finished one reports ReadFailed. When its size is a
// multiple of the block size, the last call passes zero bytes, and the sink has to return 0 for
// the send to succeed. Partial writes are not continued here.
BlockResult SendFileBlocks(FirmwareFile& file, const StreamSink& sink,
                           const std::function<void(int read, int written)>& onBlock)
{
    std::array<unsigned char, kFirmwareBlockSize> block;
    int n = 0;
    do {
        n = file.readBlock(block.data());
        if (n < 0)
            return BlockResult::ReadFailed;
        const int written = sink(block.data(), n);
        if (written != n)
            return BlockResult::WriteFailed;
        if (onBlock)
            onBlock(n, written);
    } while (n == kFirmwareBlockSize);
    return BlockResult::Ok;
}

// Offers the remainder again after each partial write: for 100 bytes, writes of 60 and 40 return
// 100, while 60 followed by -1 returns 60. A result below len means the sink stopped taking data.
int WriteFully(const StreamSink& sink, const unsigned char* data, int len)
{
    int done = 0;
    while (done < len) {
        const int w = sink(data + done, len - done);
        if (w <= 0)
            break;
        // The cap keeps done within len even if the sink reports more than it was offered.
        done += std::min(w, len - done);
    }
    return done;
}

// A pause of 2500 ms sleeps 1000, 1000 and 500, looking at the flag after each. Zero or negative
// returns true without looking at it.
bool PauseSliced(int ms, const std::atomic<int>* stop)
{
    for (int left = ms; left > 0;) {
        const int slice = std::min(left, kPauseSliceMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        left -= slice;
        if (stopRequested(stop))
            return false;
    }
    return true;
}

// Stopped takes precedence over an earlier failure. After a failed command, onFailed decides
// whether to go on; even then the final result is Failed, and without a callback the first failure
// ends the tail.
TailResult SendEntryTail(const FirmwareEntry& entry, const StreamSink& sink, const std::atomic<int>* stop,
                         const std::function<bool(int k)>& onFailed)
{
    if (!PauseSliced(entry.PostDelay, stop))
        return TailResult::Stopped;
    bool failed = false;
    const int count = std::clamp(entry.SubCmdCnt, 0, kMaxSubCommands);
    for (int k = 0; k < count; ++k) {
        // Needed besides the pauses, because a pause of zero never looks at the flag.
        if (stopRequested(stop))
            return TailResult::Stopped;
        const int len = std::clamp(entry.CmdLen[k], 0, kMaxSubCommandBytes);
        // One sink call per command, so a partial write counts as failed. An empty command sends
        // nothing, yet its delay still applies.
        if (len > 0 && sink(entry.Cmd[k], len) != len) {
            failed = true;
            if (!onFailed || !onFailed(k))
                return TailResult::Failed;
        }
        if (!PauseSliced(entry.CmdPostDelay[k], stop))
            return TailResult::Stopped;
    }
    return failed ? TailResult::Failed : TailResult::Done;
}
