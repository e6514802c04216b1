/*
 * Sends a package's files over one channel, strictly in order: open the channel, send the blocks,
 * write a trailer, pause, send the tail, finish. The callbacks in PackageSend choose the file, the
 * trailer and the extra steps, which lets a caller steer the loop while it runs; the trailer also
 * decides whether another file follows. Failures come back as a kind, a step and a file index, and
 * the channel is closed before the caller sees them. Two helpers map a failure to its report and
 * compute overall progress.
 */
#include "transfer/SendCore.h"

#include <array>
#include <cerrno>
#include <thread>

namespace {

struct FailureRow
{
    SendFailure failure;
    SendReport report;
};

// Each failure's progress pair and result code, in one place.
constexpr std::array<FailureRow, 5> kReports { {
    { SendFailure::None, { FWDL_MSG_DONE, 0, 0 } },
    { SendFailure::Connect, { FWDL_MSG_FAILED, FWDL_ERR_CONNECT, -1 } },
    { SendFailure::NotReady, { FWDL_MSG_FAILED, FWDL_ERR_NOT_READY, -2 } },
    { SendFailure::File, { FWDL_MSG_FAILED, FWDL_ERR_FILE, -3 } },
    { SendFailure::Write, { FWDL_MSG_FAILED, FWDL_ERR_WRITE, -4 } },
} };

// Runs the package; the caller closes the channel afterwards.
SendOutcome sendFiles(SendChannel& channel, const PackageSend& package, SendObserver& observer)
{
    SendOutcome out;
    out.fileCount = package.fileCount;
    // Fills in the shared outcome and returns a copy, so the file path and the count of files sent
    // so far survive into the failure report.
    const auto fail = [&](SendFailure failure, SendStep step, int index, int error = 0) {
        out.failure = failure;
        out.step = step;
        out.fileIndex = index;
        out.error = error;
        return out;
    };
    const int count = package.fileCount;
    // An empty package would report a finished update; a larger one than a
    // package may hold is refused as the package reader refuses it.
    if (!FirmwareCountValid(count) || !package.filePath || !package.copy)
        return fail(SendFailure::File, SendStep::Package, -1);

    const StreamSink sink = [&](const unsigned char* data, int n) { return channel.write(data, n); };
    for (int i = 0; i < count; ++i) {
        out.filePath = package.filePath(i);
        // Opened again for each file, since the previous one ended with finish(). A failure here
        // outranks a missing file choice.
        if (!channel.open())
            return fail(SendFailure::Connect, SendStep::Connect, i, channel.lastError());
        if (out.filePath.isEmpty()) // known before, refused only once the printer is connected
            return fail(SendFailure::File, SendStep::ChooseFile, i);
        // The bytes come from the copy made before sending, not from disk. If that copy failed,
        // the error reported is the one stored when it was made.
        const platform::SealedCopy* bytes = package.copy->find(out.filePath);
        FirmwareFile file;
        if (!bytes || !file.open(*bytes))
            return fail(SendFailure::File, SendStep::OpenFile, i, package.copy->errorOf(out.filePath));
        const auto size = static_cast<uint64_t>(file.size());
        observer.fileStarted(i, count, out.filePath, size);
        uint64_t sent = 0;
        const BlockResult blocks = SendFileBlocks(file, sink, [&](int read, int) {
            sent += static_cast<uint64_t>(read);
            observer.blockSent(i, count, sent, size, ProgressPercent(i, count, sent, size));
        });
        // Here errno is read straight after the failed read, before another call can change it.
        if (blocks == BlockResult::ReadFailed) // a file cut short must not be ended with a trailer
            return fail(SendFailure::File, SendStep::ReadFile, i, errno);
        if (blocks == BlockResult::WriteFailed)
            return fail(SendFailure::Write, SendStep::WriteBlock, i, channel.lastError());
        file.close();

        const Trailer& trailer = package.trailer ? package.trailer(i, count)
            : i + 1 < count                      ? kTrailerNext
                                                 : kTrailerLast;
        const int len = static_cast<int>(trailer.size());
        const bool trailerWhole = channel.writeTrailer(trailer.data(), len) == len;
        // Counts the file once its blocks are out and a trailer was tried, even if that trailer
        // was short.
        ++out.filesSent;
        if (!trailerWhole) {
            if (package.trailerShortEnds)
                return fail(SendFailure::Write, SendStep::WriteTrailer, i, channel.lastError());
            // Not a failure by itself: the loop goes on and failure may stay None, so callers have
            // to test trailerShort separately.
            out.trailerShort = true;
            out.error = channel.lastError();
        }
        // Runs before the tail on purpose: the printer turn marks the firmware complete here, and
        // its tail then no longer heeds a cancel.
        if (trailerWhole && package.afterTrailer)
            package.afterTrailer(i, trailer);
        std::this_thread::sleep_for(package.pauseAfterFile);
        if (package.tail && !package.tail(i, sink))
            return fail(SendFailure::Write, SendStep::Tail, i, channel.lastError());
        if (!channel.finish())
            return fail(SendFailure::Write, SendStep::Finish, i, channel.lastError());
        observer.fileSent(i, count, size);
        if (package.afterFile)
            package.afterFile(i, trailer, trailerWhole);
        // Both the last and the give-up trailer end the loop. A cancelled package can therefore
        // stop early with no failure set, and filesSent shows how far it got.
        if (trailer != kTrailerNext)
            break;
    }
    out.fileIndex = -1;
    return out;
}

} // namespace

SendReport ReportOf(SendFailure failure)
{
    for (const auto& row : kReports) {
        if (row.failure == failure)
            return row.report;
    }
    // An unlisted failure gets the last row, the write failure, so that row must stay last.
    return kReports.back().report;
}

int ProgressPercent(int fileIndex, int fileCount, uint64_t sent, uint64_t size)
{
    if (fileCount <= 0)
        return 0;
    // An empty file counts as fully sent, which also avoids dividing by zero.
    const uint64_t filePercent = size == 0 ? 100 : sent * 100 / size;
    // Each part is rounded down on its own. For the second of three files with 50 of 200 bytes
    // sent, 33 + 8 gives 41; the third file complete gives 66 + 33, so 99 rather than 100.
    return static_cast<int>(static_cast<uint64_t>(fileIndex) * 100 / static_cast<uint64_t>(fileCount)
                            + filePercent / static_cast<uint64_t>(fileCount));
}

SendOutcome SendPackage(SendChannel& channel, const PackageSend& package, SendObserver& observer)
{
    // The loop returns from many places, so closing here covers each of them, including a package
    // refused before the channel was opened.
    SendOutcome outcome = sendFiles(channel, package, observer);
    // Closed before anyone hears the outcome: a caller may act on it at once.
    channel.close();
    return outcome;
}
