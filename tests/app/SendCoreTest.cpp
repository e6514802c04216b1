// The sending core over a recording channel, and the network channel's end of
// a file against real loopback peers.
#include <SilentPort.h>
#include <TestSupport.h>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <prnnet/prnnet.h>
#include <sys/socket.h>
#include <thread>
#include <transfer/Channels.h>
#include <transfer/SendCore.h>
#include <transfer/TerminalOutput.h>
#include <unistd.h>

namespace {

// Takes what it is given and logs every call; fails where it is told to.
class RecordingChannel : public SendChannel
{
public:
    // Calls are counted from 0, so failOpenAt = 1 refuses the second connection; the default of -1
    // matches no call.
    bool open() override
    {
        calls.emplace_back("open");
        return opens++ != failOpenAt;
    }
    // The bytes are kept and logged before the failure is decided, so stream also holds what was
    // refused. With writeFailsAt = 5000, a first block of 4096 passes; the next 1904 bring the
    // total to 6000 and the call reports 952. The total never shrinks, so later blocks are cut
    // short as well.
    int write(const unsigned char* data, int len) override
    {
        stream.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
        calls.push_back("write " + std::to_string(len));
        const bool fail = writeFailsAt >= 0 && static_cast<long>(stream.size()) > writeFailsAt;
        return fail ? len / 2 : len;
    }
    // Counted from 0 like open(): failFinishAt = 1 refuses the end of the second file.
    bool finish() override
    {
        calls.emplace_back("finish");
        return finishes++ != failFinishAt;
    }
    void close() override { calls.emplace_back("close"); }

    std::string stream;
    std::vector<std::string> calls;
    // The counters run on for the life of the channel, so a test that sends twice takes a new
    // channel for the second run.
    int opens = 0, finishes = 0;
    int failOpenAt = -1, failFinishAt = -1;
    long writeFailsAt = -1;
};

// Keeps the percentages in the order they were reported, repeats included, so a test can compare
// the whole sequence.
class Percentages : public SendObserver
{
public:
    void blockSent(int, int, uint64_t, uint64_t, int percent) override { values.push_back(percent); }
    std::vector<int> values;
};

// Holds a package of two files and the settings to send it; a test changes `package` or the files
// on disk first and then calls send(). The strings in `files` are the expected contents, compared
// with what the channel recorded.
class SendCore : public ::testing::Test
{
protected:
    SendCore()
    {
        // The sizes cover both ways a file can end with blocks of 4096: 6000 leaves a short block
        // of 1904, while 8192 is exactly two blocks and needs an empty one after them.
        for (int i = 0; i < 2; ++i) {
            files.emplace_back(i == 0 ? 6000 : 8192, static_cast<char>('a' + i));
            testsupport::writeFile(dir / ("f" + std::to_string(i)), files.back());
        }
        package.fileCount = 2;
        package.pauseAfterFile = std::chrono::milliseconds(0);
        package.filePath
            = [this](int i) { return QString::fromStdString((dir / ("f" + std::to_string(i))).string()); };
        // Three files are named though two exist. The third is written by the test that wants it,
        // and the other tests lower or keep fileCount so that it is not reached.
        testsupport::writeFile(dir / "prnflash.cfg",
                               "[General]\nEncoding=0\nFwCount=3\n[Fw0]\nFileName=f0\n[Fw1]\nFileName=f1\n"
                               "[Fw2]\nFileName=f2\n");
    }
    // The package as the files stand now, copied and sent.
    SendOutcome send(SendChannel& channel, SendObserver& observer)
    {
        // The copy is taken here and not in the constructor, so files a test has added or removed
        // count. It lives in a member because `package` holds just a pointer to it, which is set
        // again after every new copy.
        copy = PackageCopy::make(
            ConfigSource::read(0, QString::fromStdString((dir / "prnflash.cfg").string())),
            QString::fromStdString(dir.path().string()), 3);
        package.copy = &*copy;
        return SendPackage(channel, package, observer);
    }
    testsupport::TempDir dir;
    std::vector<std::string> files;
    std::optional<PackageCopy> copy;
    PackageSend package;
};

TEST_F(SendCore, SendsFilesTrailersAndClosesBeforeItReturns)
{
    RecordingChannel ch;
    Percentages seen;
    const SendOutcome out = send(ch, seen);
    EXPECT_EQ(out.failure, SendFailure::None);
    // The explicit lengths matter: the last trailer is four zero bytes, which a plain C string
    // would drop.
    EXPECT_EQ(ch.stream, files[0] + std::string("\xAA\x55\x55\xAA", 4) + files[1] + std::string(4, '\0'));
    // 4096 of 6000 bytes is 68 percent, halved for two files to 34, then 50 at the file's end. The
    // second file adds 25 and 50 to that 50, and its empty closing block reports 100 again.
    EXPECT_EQ(seen.values, (std::vector<int> { 34, 50, 75, 100, 100 }));
    // "write 0" belongs to the 8192-byte file, whose last full block does not mark its end.
    // finish() ends a file's connection, so the second file opens its own; close() follows once,
    // after the last file.
    const std::vector<std::string> expected { "open",    "write 4096", "write 1904", "write 4",
                                              "finish",  "open",       "write 4096", "write 4096",
                                              "write 0", "write 4",    "finish",     "close" };
    EXPECT_EQ(ch.calls, expected);
}

// What the wizard's thread asks of the core: a give-up end stops the package
// after its file, every finished file is reported with its end mark, a short
// end mark may let the package go on, and a file chosen empty fails after the
// connection was opened.
TEST_F(SendCore, GiveUpEndsThePackageAndEachFileIsReported)
{
    package.fileCount = 3;
    // The third file has to exist, so that the give-up trailer and not a missing file is what
    // stops the package.
    testsupport::writeFile(dir / "f2", std::string(10, 'c'));
    package.trailer = [](int i, int) -> const Trailer& { return i == 0 ? kTrailerNext : kTrailerGiveUp; };
    std::vector<std::pair<int, bool>> reported;
    package.afterFile = [&](int i, const Trailer& t, bool whole) {
        reported.emplace_back(i, whole);
        EXPECT_EQ(t, i == 0 ? kTrailerNext : kTrailerGiveUp);
    };
    RecordingChannel ch;
    SendObserver quiet;
    const SendOutcome out = send(ch, quiet);
    EXPECT_EQ(out.failure, SendFailure::None);
    // fileCount is 3, but the file that carried the give-up trailer is the last one counted, and
    // the early stop is no failure.
    EXPECT_EQ(out.filesSent, 2);
    EXPECT_EQ(ch.stream, files[0] + std::string("\xAA\x55\x55\xAA", 4) + files[1] + std::string(4, '\xFF'));
    EXPECT_EQ(reported, (std::vector<std::pair<int, bool>> { { 0, true }, { 1, true } }));
    EXPECT_EQ(std::count(ch.calls.begin(), ch.calls.end(), "open"), 2) << "no third connection";
}

// The USB thread reads the printer's verdict right after a trailer went out
// whole: before the file's tail and end, never after a short trailer.
TEST_F(SendCore, AfterTrailerComesBeforeTheTailAndOnlyForAWholeTrailer)
{
    RecordingChannel ch;
    // These two bytes stand for a file's tail. They appear in the log as "write 2", which makes
    // their place after the trailer and before finish() visible.
    const unsigned char command[2] = { 0x1B, 0x45 };
    package.tail = [&](int, const StreamSink& sink) { return sink(command, 2) == 2; };
    package.afterTrailer = [&](int i, const Trailer& t) {
        ch.calls.push_back("after " + std::to_string(i));
        EXPECT_EQ(t, i == 0 ? kTrailerNext : kTrailerLast);
    };
    SendObserver quiet;
    EXPECT_EQ(send(ch, quiet).failure, SendFailure::None);
    // The callback writes its own "after" entries into the channel's log, so one list shows the
    // order of callbacks and channel calls together.
    const std::vector<std::string> expected { "open",       "write 4096", "write 1904", "write 4",
                                              "after 0",    "write 2",    "finish",     "open",
                                              "write 4096", "write 4096", "write 0",    "write 4",
                                              "after 1",    "write 2",    "finish",     "close" };
    EXPECT_EQ(ch.calls, expected);

    // The first file's 6000 bytes stay within the limit of 6002; its 4-byte trailer brings the
    // total to 6004 and is reported as 2.
    RecordingChannel shortEnd;
    shortEnd.writeFailsAt = 6002; // inside the first trailer
    package.trailerShortEnds = false;
    // Replaces the logging callback with a counter. Because a short trailer does not end the
    // package here, the second file is tried too, but its first block is refused, so no trailer
    // goes out whole and the count must stay 0.
    int calls = 0;
    package.afterTrailer = [&](int, const Trailer&) { ++calls; };
    send(shortEnd, quiet);
    EXPECT_EQ(calls, 0);
}

TEST_F(SendCore, ShortTrailerMayGoOnAndAnEmptyChoiceFailsAfterConnecting)
{
    RecordingChannel ch;
    ch.writeFailsAt = 6002; // inside the first trailer
    package.trailerShortEnds = false;
    std::vector<bool> whole;
    package.afterFile = [&](int, const Trailer&, bool w) { whole.push_back(w); };
    SendObserver quiet;
    SendOutcome out = send(ch, quiet);
    // The package went on to the second file, whose writes this channel refuses.
    EXPECT_TRUE(out.trailerShort);
    // One entry, for the first file: the second one fails at a block and so never gets as far as
    // its end mark.
    EXPECT_EQ(whole, (std::vector<bool> { false }));
    EXPECT_EQ(out.step, SendStep::WriteBlock);
    EXPECT_EQ(out.fileIndex, 1);

    // A new channel without faults, so the empty path is the one thing that can fail. The settings
    // changed above, trailerShortEnds among them, stay in force.
    RecordingChannel ch2;
    package.filePath
        = [this](int i) { return i == 0 ? QString::fromStdString((dir / "f0").string()) : QString(); };
    out = send(ch2, quiet);
    EXPECT_EQ(out.failure, SendFailure::File);
    EXPECT_EQ(out.step, SendStep::ChooseFile);
    EXPECT_EQ(out.fileIndex, 1);
    // The path is checked after the connection is made, hence two opens for a failure at file
    // index 1.
    EXPECT_EQ(std::count(ch2.calls.begin(), ch2.calls.end(), "open"), 2);
    EXPECT_EQ(ch2.calls.back(), "close");
}

// One way to fail and where it must be reported. The members up to removeSecond set up the fault,
// with -1 switching a channel fault off; the last three are the expected outcome. A fileIndex of
// -1 means the package was refused before a file was reached.
struct FailureCase
{
    const char* name;
    int fileCount;
    int failOpenAt;
    long writeFailsAt;
    int failFinishAt;
    bool removeSecond;
    SendFailure failure;
    SendStep step;
    int fileIndex;
};

// Adds the parameter to the two-file fixture. The fixture is built anew for every row, so a file
// removed in one row is back in the next.
class SendCoreFailure : public SendCore, public ::testing::WithParamInterface<FailureCase>
{
};

TEST_P(SendCoreFailure, ReportsWhereAndClosesOnce)
{
    const FailureCase& c = GetParam();
    package.fileCount = c.fileCount;
    // Has to happen before send(), which copies the package. The missing file does not fail there
    // but later, when its turn comes.
    if (c.removeSecond)
        std::filesystem::remove(dir / "f1");
    RecordingChannel ch;
    ch.failOpenAt = c.failOpenAt;
    ch.writeFailsAt = c.writeFailsAt;
    ch.failFinishAt = c.failFinishAt;
    SendObserver quiet;
    const SendOutcome out = send(ch, quiet);
    EXPECT_EQ(out.failure, c.failure);
    EXPECT_EQ(out.step, c.step);
    EXPECT_EQ(out.fileIndex, c.fileIndex);
    // Holds for every row, also for those refused before a connection was opened: the core closes
    // the channel itself, and a caller need not do it.
    EXPECT_EQ(std::count(ch.calls.begin(), ch.calls.end(), "close"), 1);
    EXPECT_EQ(ch.calls.back(), "close");
}

// A row's numbers follow from the 6000-byte first file: a limit of 5000 falls inside its second
// block, and 6002 lies past its data but inside its trailer. The faults numbered 1 hit the second
// open() or finish(), so they report file index 1.
INSTANTIATE_TEST_SUITE_P(
    Steps, SendCoreFailure,
    ::testing::Values(
        FailureCase { "no_files", 0, -1, -1, -1, false, SendFailure::File, SendStep::Package, -1 },
        FailureCase { "above_a_package", 1025, -1, -1, -1, false, SendFailure::File, SendStep::Package, -1 },
        FailureCase { "second_connect", 2, 1, -1, -1, false, SendFailure::Connect, SendStep::Connect, 1 },
        FailureCase { "missing_file", 2, -1, -1, -1, true, SendFailure::File, SendStep::OpenFile, 1 },
        FailureCase { "block", 2, -1, 5000, -1, false, SendFailure::Write, SendStep::WriteBlock, 0 },
        FailureCase { "trailer", 2, -1, 6002, -1, false, SendFailure::Write, SendStep::WriteTrailer, 0 },
        FailureCase { "not_taken", 2, -1, -1, 1, false, SendFailure::Write, SendStep::Finish, 1 }),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// wParam tells success (128) from failure (255), while lParam and result name the kind. The two do
// not run in step: NotReady is 4 and -2, File is 2 and -3, so neither can be computed from the
// other.
TEST(SendReport, OneRowPerFailure)
{
    struct Row
    {
        SendFailure failure;
        uint64_t wParam;
        int64_t lParam;
        int result;
    };
    for (const Row& r : { Row { SendFailure::None, 128, 0, 0 }, Row { SendFailure::Connect, 255, 1, -1 },
                          Row { SendFailure::NotReady, 255, 4, -2 }, Row { SendFailure::File, 255, 2, -3 },
                          Row { SendFailure::Write, 255, 255, -4 } }) {
        const SendReport got = ReportOf(r.failure);
        EXPECT_EQ(got.wParam, r.wParam);
        EXPECT_EQ(got.lParam, r.lParam);
        EXPECT_EQ(got.result, r.result);
    }
}

// A loopback listener whose one peer does what the test says.
class Peer
{
public:
    // The modes differ in how the sender sees the end: an orderly close after all data, no close
    // at all, or a reset, because the socket is closed with unread bytes in it.
    enum class Mode { ReadAllThenClose, HoldWithoutReading, ReadSomeThenClose };
    explicit Peer(Mode mode)
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, so the system picks a free one, and getsockname() reads back which.
        // Parallel test runs therefore do not collide.
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(m_listen, reinterpret_cast<sockaddr*>(&a), len), 0);
        // Listening starts before the thread does, so a client can connect as soon as the
        // constructor returns, even if accept has not been reached yet.
        listen(m_listen, 1);
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        // mode is captured by value, since the constructor's parameter is gone while the thread
        // still runs.
        m_thread = std::thread([this, mode] {
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            char buf[4096];
            if (mode == Mode::ReadAllThenClose) {
                // Ends when the sender shuts down its side, which is how this peer learns that the
                // file is over.
                while (read(fd, buf, sizeof buf) > 0) { }
            } else if (mode == Mode::ReadSomeThenClose) {
                // The pause gives the data time to arrive. Reading 10 bytes then leaves the rest
                // unread, and closing a TCP socket in that state resets the connection.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                [[maybe_unused]] const ssize_t n = read(fd, buf, 10);
            } else {
                while (!m_stop)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            close(fd);
        });
    }
    // The order counts. The flag releases a holding peer, and the shutdown wakes a thread still
    // waiting in accept for a client that never came; without them join() could block for good.
    // The listener is closed last, when the thread can no longer use its descriptor.
    ~Peer()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        close(m_listen);
    }
    int port() const { return m_port; }

private:
    int m_listen = -1;
    int m_port = 0;
    // Atomic because the destructor sets it while the peer's thread polls it every 10 ms.
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

// Fills in the linked library's functions directly, with no loading by name; connecting, writing
// and closing are what the channel tests use.
BoundFunctions netFunctions()
{
    BoundFunctions f;
    f.NetworkConnectNonBlock = &::NetworkConnectNonBlock;
    f.NetworkWrite = &::NetworkWrite;
    f.NetworkClose = &::NetworkClose;
    return f;
}

TEST(NetworkChannel, FileCountsAsTakenOnlyWhenThePrinterClosesAfterIt)
{
    const BoundFunctions f = netFunctions();
    const std::string data(50000, 'x');
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    struct Case
    {
        Peer::Mode mode;
        bool taken;
        int error;
        long long minMs, maxMs;
    };
    for (const Case& c : { Case { Peer::Mode::ReadAllThenClose, true, 0, 0, 3000 },
                           Case { Peer::Mode::HoldWithoutReading, false, ETIMEDOUT, 700, 5000 },
                           Case { Peer::Mode::ReadSomeThenClose, false, ECONNRESET, 0, 3000 } }) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        Peer peer(c.mode);
        // 800 ms is the channel's time-out. The silent peer's case expects at least 700 ms, which
        // leaves some slack for timers.
        NetworkChannel ch(f, "127.0.0.1", peer.port(), 800);
        ASSERT_TRUE(ch.open());
        // 50000 bytes fit into the socket buffers, so the write succeeds even if the peer reads
        // nothing. A whole write is thus no proof that the file was taken; finish() has to find
        // that out.
        ASSERT_EQ(ch.write(bytes, static_cast<int>(data.size())), static_cast<int>(data.size()));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ch.finish(), c.taken);
        const auto ms
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
        EXPECT_EQ(ch.lastError(), c.error);
        EXPECT_GE(ms, c.minMs);
        EXPECT_LE(ms, c.maxMs);
        EXPECT_FALSE(ch.finish()) << "the connection ended with the file";
    }
}

// Uses the steady clock, so a change of the system time during a test cannot distort the result.
long long msSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

// A stop ends the attempts on a port that never answers within a second, and
// a connection made while a stop could come keeps the channel's time-out for
// its writes.
TEST(NetworkChannel, StopEndsTheWaitForAnAnswerAndWritesKeepTheirTimeOut)
{
    const BoundFunctions f = netFunctions();
    {
        testsupport::SilentPort silent;
        std::atomic<int> stop { 0 };
        // The 20 s time-out is far beyond the stop at 700 ms, so a quick return can be put down to
        // the stop flag.
        NetworkChannel ch(f, "127.0.0.1", silent.port(), 20000);
        ch.setConnectAttempts(10, std::chrono::milliseconds(100));
        ch.setStop(&stop);
        // No ASSERT may stand between here and join(): it would leave the function early, and
        // destroying a std::thread that was not joined ends the process.
        std::thread cancel([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            stop = 1;
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(ch.open());
        const long long ms = msSince(start);
        cancel.join();
        EXPECT_EQ(ch.lastError(), ECANCELED);
        EXPECT_GE(ms, 650);
        // Allows 1500 ms after the stop, since the flag is noticed between slices of waiting and
        // not at once.
        EXPECT_LE(ms, 700 + 1500);
    }
    {
        Peer peer(Peer::Mode::HoldWithoutReading);
        std::atomic<int> stop { 0 };
        NetworkChannel ch(f, "127.0.0.1", peer.port(), 2500);
        // The flag stays 0 throughout; having one set is enough to make the channel connect in
        // short slices.
        ch.setStop(&stop);
        ASSERT_TRUE(ch.open());
        const std::string data(64 << 20, 'x'); // more than the socket buffers hold
        const auto start = std::chrono::steady_clock::now();
        EXPECT_LT(
            ch.write(reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())),
            static_cast<int>(data.size()));
        const long long ms = msSince(start);
        EXPECT_GE(ms, 2300); // a write under the connect's slice would end within about 1.5 s
        EXPECT_LE(ms, 15000);
    }
}

// On a terminal the progress is one line redrawn in place, closed by the outcome.
TEST(TerminalOutput, BarOnATerminalLinesOtherwise)
{
    AppSettings settings;
    SendOutcome done;
    done.fileCount = 2;
    for (const auto style : { TerminalOutput::Style::Bar, TerminalOutput::Style::Lines }) {
        char* buffer = nullptr;
        std::size_t size = 0;
        // The buffer and its size are dependable only after a flush or close, so the text is taken
        // after fclose(). The buffer then belongs to the test, which frees it.
        std::FILE* stream = open_memstream(&buffer, &size);
        ASSERT_NE(stream, nullptr);
        {
            // The inner scope destroys the output object before its stream is closed, so nothing
            // it does at its end can touch a closed stream.
            TerminalOutput out(stream, style, settings);
            out.fileStarted(0, 2, QStringLiteral("/pkg/fw0.bin"), 8192);
            out.blockSent(0, 2, 4096, 8192, 25);
            out.blockSent(0, 2, 8192, 8192, 50);
            out.fileSent(0, 2, 8192);
            out.fileStarted(1, 2, QStringLiteral("/pkg/fw1.bin"), 10);
            out.blockSent(1, 2, 10, 10, 100);
            out.fileSent(1, 2, 10);
            out.outcome(QStringLiteral("10.0.0.5"), done);
        }
        std::fclose(stream);
        const std::string text(buffer, size);
        std::free(buffer);
        const std::string outcome = "prnflash: 10.0.0.5: Update data has been sent. (2 files)\n";
        // Guards the subtraction below: with a shorter text the unsigned difference would wrap and
        // substr() would throw.
        ASSERT_GE(text.size(), outcome.size());
        EXPECT_EQ(text.substr(text.size() - outcome.size()), outcome) << text;
        if (style == TerminalOutput::Style::Bar) {
            // The bar has 24 cells, so 25 percent fills 6 of them.
            EXPECT_NE(text.find("\rfile 1/2 [######..................]  25%"), std::string::npos) << text;
            EXPECT_NE(text.find("\rfile 2/2 [########################] 100%"), std::string::npos) << text;
            EXPECT_EQ(text.find("sent:"), std::string::npos);
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << "the bar's line, then the outcome";
        } else {
            EXPECT_EQ(text.find('\r'), std::string::npos);
            // The search text ends before the elapsed time, which differs from run to run.
            EXPECT_NE(text.find("prnflash: file 1 of 2 sent: fw0.bin, 8192 bytes in "), std::string::npos)
                << text;
            // One line for each of the two files and one for the outcome.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
        }
    }
}

} // namespace
