// The firmware package: the [Fw<n>] sections of prnflash.cfg, the files they
// name, and the byte stream a printer receives for them. The command-line
// senders and the wizard's transfer threads build on the same pieces here.
#pragma once

#include "config/Config.h"
#include "platform/UniqueFd.h"

#include <QString>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace platform {
class SealedCopy;
}

inline constexpr int kMaxSubCommands = 32;
inline constexpr int kMaxSubCommandBytes = 128;
inline constexpr int kFirmwareBlockSize = 4096;
// Beyond this many [Fw<n>] sections a package is refused, by the package
// reader and by every sender alike.
inline constexpr int kMaxFirmwareFiles = 1024;
// Whether a package may hold `count` files: 1 to kMaxFirmwareFiles.
constexpr bool FirmwareCountValid(int count)
{
    return count > 0 && count <= kMaxFirmwareFiles;
}

// Sent after each file. Each reads the same in either byte order.
using Trailer = std::array<unsigned char, 4>;
inline constexpr Trailer kTrailerNext = { 0xAA, 0x55, 0x55, 0xAA }; // another file follows
inline constexpr Trailer kTrailerLast = { 0x00, 0x00, 0x00, 0x00 }; // after the last file
inline constexpr Trailer kTrailerGiveUp = { 0xFF, 0xFF, 0xFF, 0xFF }; // the transfer is being given up

// One [Fw<n>] section in memory.
struct FirmwareEntry
{
    QString Content; // "MCUFW" (any case) selects the file by the printer's variant code
    QString Version;
    int PostDelay = 0;
    int SubCmdCnt = 0; // 0 to kMaxSubCommands
    int CmdLen[kMaxSubCommands] = {};
    unsigned char Cmd[kMaxSubCommands][kMaxSubCommandBytes] = {};
    int CmdPostDelay[kMaxSubCommands] = {};
};

// Parses whitespace-separated hexadecimal numbers ("%x" rules: optional sign and
// 0x prefix, the rest of a token after its digits ignored), one byte each (the
// number's low 8 bits), at most kMaxSubCommandBytes. Returns the byte count.
int ParseSubCommand(const QString& text, unsigned char (&out)[kMaxSubCommandBytes]);

// Fills `entry` from [Fw<n>]: Content, Version, PostDelay, SubCmdCnt (clamped to
// 0..kMaxSubCommands) and each sub-command with its pause. False (entry reset)
// only for a negative n.
bool LoadFirmwareEntry(const ConfigSource& src, int n, FirmwareEntry& entry);

// One row of the package, as the language page lists it.
struct FirmwareRow
{
    QString FileName; // as written in the section
    QString ReleaseDate; // as written in the section
    qint64 size = 0; // declared FileSize, or the file's length when that is 0
    FirmwareEntry entry;
};

struct FirmwarePackage
{
    std::vector<FirmwareRow> rows; // [Fw0], [Fw1], ... in order
    qint64 totalSize = 0; // sum of the rows' sizes: 100 % of the data
    int packageComplete = 0; // 1 when every row has a size above 0, so totalSize > 0 too
};

// Reads [Fw0] to [Fw<fwCount-1>]. File names are relative to `moduleDir`. A
// section without a FileSize looks at its file: missing, unreadable, not a
// regular file or empty makes packageComplete 0, as does a negative FileSize.
// fwCount <= 0 or above kMaxFirmwareFiles also gives packageComplete 0 (and no
// rows for the latter).
FirmwarePackage LoadFirmwarePackage(const ConfigSource& src, const QString& moduleDir, int fwCount);

// moduleDir + '/' + name.
QString FirmwareFilePath(const QString& moduleDir, const QString& name);

// FileName of [Fw<n>] (at most 63 characters; empty when missing): all the
// command-line send takes of a section.
QString CommandLineFileName(const ConfigSource& src, int n);

// The file row n sends to a printer: for an "MCUFW" entry the key
// FileName_<first two characters of variantCode> of [Fw<n>], otherwise the row's
// FileName. An empty name gives the folder's own path, which does not open as a file.
QString ChooseFirmwareFile(const ConfigSource& src, const QString& moduleDir, int n, const FirmwareRow& row,
                           std::string_view variantCode);

// A firmware file read block by block, never whole: a regular file on disk,
// or a file of the package's sealed copy (what the senders send).
class FirmwareFile
{
public:
    // False when the path is missing, unreadable or not a regular file.
    bool open(const QString& path);
    // Reads the copy, which must outlive the reading. Several files may read
    // one copy at once, each from its own position.
    bool open(const platform::SealedCopy& copy);
    void close();
    bool isOpen() const { return m_fd >= 0; }
    qint64 size() const { return m_size; } // length when opened

    // The next block, up to kFirmwareBlockSize bytes; a shorter block (possibly
    // 0 bytes) is the file's last. -1 on a read error or after the last block.
    int readBlock(unsigned char* block);
    bool finished() const { return m_finished; }

private:
    platform::UniqueFd m_owned; // a file opened by path
    int m_fd = -1; // what is read: m_owned's or the copy's
    qint64 m_size = 0;
    qint64 m_offset = 0; // of the next read
    bool m_finished = false;
    // Read ahead in larger pieces than a block: a memory file's reads cost
    // more per call than the page cache's. Bounded, so memory stays small.
    std::unique_ptr<unsigned char[]> m_ahead;
    int m_aheadAt = 0;
    int m_aheadLen = 0;
};

// Where stream bytes go (a connection, a USB channel, a test buffer): returns
// the number of bytes taken, or a negative value on failure. Called with 0
// bytes for the empty last block of a file whose length is a multiple of 4096.
using StreamSink = std::function<int(const unsigned char* data, int len)>;

enum class BlockResult { Ok, ReadFailed, WriteFailed };

// Sends the file's blocks, each with one sink call that must take the whole
// block. After each sent block `onBlock(readBytes, writtenBytes)` runs (may be
// empty). Stops at the first failure.
BlockResult SendFileBlocks(FirmwareFile& file, const StreamSink& sink,
                           const std::function<void(int read, int written)>& onBlock = {});

// Repeats sink calls for the bytes not yet taken until all are or a call takes
// none; the number taken.
int WriteFully(const StreamSink& sink, const unsigned char* data, int len);

// Sleeps `ms` in slices of at most 1000 ms and stops after a slice that ends
// with `*stop` nonzero (false then). Negative or zero: no pause (true).
bool PauseSliced(int ms, const std::atomic<int>* stop);

// What follows an entry's file and trailer: the PostDelay pause, then each
// sub-command (one sink call, skipped when empty) and its pause. A sub-command
// not taken whole calls onFailed(k); when that is empty or returns false the
// tail ends there. Once `*stop` is nonzero the remaining sub-commands are
// skipped (a pause under way ends after its current slice).
enum class TailResult { Done, Stopped, Failed };
TailResult SendEntryTail(const FirmwareEntry& entry, const StreamSink& sink, const std::atomic<int>* stop,
                         const std::function<bool(int k)>& onFailed = {});
