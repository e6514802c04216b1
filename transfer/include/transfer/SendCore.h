// The one sending loop: a firmware package, file by file, over a channel to one
// printer. The command-line senders are thin callers of it; so are the
// wizard's transfer threads. What a printer receives, the progress values and
// the failure codes are decided here and nowhere else.
#pragma once

#include "transfer/FirmwarePackage.h"
#include "transfer/PackageCopy.h"
#include "transfer/ProgressMessages.h"

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>

// Why a send ended.
enum class SendFailure { None, Connect, NotReady, File, Write };

// What a failure (or success, None) reports: the progress message pair and
// the sender's result (the program's exit code for the command line).
struct SendReport
{
    uint64_t wParam;
    int64_t lParam;
    int result;
};
SendReport ReportOf(SendFailure failure);

// The step a send was in when it ended, for telling a person what happened.
enum class SendStep {
    Connect, // opening the channel
    Status, // reading the printer's status
    Package, // the package itself (no files, or more than a package holds)
    VerifyFile, // a file does not match its digest (checked before any printer)
    ChooseFile, // no file of the entry suits this printer
    OpenFile,
    ReadFile,
    WriteBlock,
    WriteTrailer,
    Tail, // the entry's sub-commands
    Finish, // waiting for the printer to take the file
    Done,
};

struct SendOutcome
{
    SendFailure failure = SendFailure::None;
    SendStep step = SendStep::Done;
    int fileIndex = -1; // the file the step was about, or -1
    int fileCount = 0;
    QString filePath;
    int error = 0; // errno of the failed call when one is known
    QString fileProblem; // VerifyFile: what is wrong with the file, in words
    int filesSent = 0; // files whose trailer went out (whole or not)
    bool trailerShort = false; // a trailer was not taken whole and the package went on
    // Filled by the caller's readiness check.
    bool statusRead = false;
    unsigned char printerState = 0;
    unsigned char errorClass = 0;
    unsigned char errorCode = 0;
};

// A way to one printer. The core calls open() before each file, write() for
// blocks, trailers and sub-commands, finish() after a file's last byte, and
// close() once when the package ends, on every path (also after a failure),
// before it reports the outcome.
class SendChannel
{
public:
    virtual ~SendChannel() = default;
    // Ready for the next file: a connection per file opens one here; a channel
    // held for the whole package only says whether it is open.
    virtual bool open() = 0;
    // Bytes taken (the whole block, or fewer on failure), negative on failure.
    // Called with 0 bytes for the empty last block of a file of whole blocks.
    virtual int write(const unsigned char* data, int len) = 0;
    // The 4 trailer bytes: one write, unless the channel repeats a write cut
    // short (the network does, for the bytes not yet taken).
    virtual int writeTrailer(const unsigned char* data, int len) { return write(data, len); }
    // After a file and everything that follows it: true once the printer has
    // taken all of it. A connection per file ends here.
    virtual bool finish() = 0;
    // Gives the channel back; harmless when nothing is open.
    virtual void close() = 0;
    // errno of the last failed call, 0 when none is known.
    virtual int lastError() const { return 0; }
};

// Told what happens while a package is sent (all optional).
class SendObserver
{
public:
    virtual ~SendObserver() = default;
    virtual void fileStarted(int /*index*/, int /*count*/, const QString& /*path*/, uint64_t /*size*/) { }
    // After each block: bytes of this file sent so far and the overall percentage.
    virtual void blockSent(int /*index*/, int /*count*/, uint64_t /*sent*/, uint64_t /*size*/,
                           int /*percent*/)
    {
    }
    virtual void fileSent(int /*index*/, int /*count*/, uint64_t /*size*/) { }
};

struct PackageSend
{
    int fileCount = 0; // refused unless 1..kMaxFirmwareFiles
    // What is sent: the bytes of the package's copy, never the folder's. Null
    // sends nothing (step Package). Borrowed for the send.
    const PackageCopy* copy = nullptr;
    // The file entry `index` sends, looked up in the copy; a path the copy
    // does not hold fails as a file that does not open (step OpenFile). An
    // empty path: no file of the entry suits the printer (step ChooseFile,
    // once the channel for it is open).
    std::function<QString(int index)> filePath;
    // Trailer after file `index`, chosen once its data went out; empty: "next"
    // before the last file, "last" after it. A trailer other than "next" ends
    // the package after this file (a given-up package sends nothing more).
    std::function<const Trailer&(int index, int count)> trailer;
    // A trailer not taken whole ends the send as a write failure; false: the
    // package goes on as the trailer says and the outcome notes trailerShort.
    bool trailerShortEnds = true;
    // Right after a trailer that went out whole, before the pause and the
    // tail: a printer's verdict on the file may be read here, before anything
    // else reaches it.
    std::function<void(int index, const Trailer& trailer)> afterTrailer;
    // After a file, its tail and the channel's finish: whether the trailer
    // went out whole (a printer's verdict on the file may be read here).
    std::function<void(int index, const Trailer& trailer, bool trailerWhole)> afterFile;
    std::chrono::milliseconds pauseAfterFile { 300 };
    // What follows a file and its pause over the same channel (PostDelay and
    // sub-commands); null for none. A failed tail ends the send as a write failure.
    std::function<bool(int index, const StreamSink& sink)> tail;
};

// Overall percentage after a block: file i of count, `sent` of `size` bytes.
// A file of 0 bytes counts as complete once its (empty) block went out.
int ProgressPercent(int fileIndex, int fileCount, uint64_t sent, uint64_t size);

// Sends the package over `channel` and closes it. The outcome's step and file
// say where a failure happened.
SendOutcome SendPackage(SendChannel& channel, const PackageSend& package, SendObserver& observer);
