/*
 * Exercises windows that receive small text datagrams over Unix sockets in a private folder. A
 * window is created under a class and a title, a sender finds it by the same pair and posts to the
 * target it gets, and the owner takes messages out with receive, in the order sent. Raw sockets
 * play the other parts: peers with their own encoder, dead owners and malformed senders. The
 * fixture gives each test its own runtime folder, so windows from elsewhere are not found or
 * counted.
 */
#include "platform/Messages.h"

#include "PlatformTestSupport.h"
#include "TestSupport.h"
#include "platform/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::Message;
using platform::MessageWindow;
using Clock = std::chrono::steady_clock;

namespace {

// Below 0xC000, where the registered numbers start, so it travels without a name and arrives with
// registeredName empty.
constexpr uint32_t kProgress = 1025;

// Whole milliseconds, rounded down, on a clock that does not jump when the system time is set. The
// lower bounds in the tests are therefore a little below the time-outs they check.
long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The path has to be shorter than sun_path. One byte less than its size is copied at most, so the
// zeroed structure keeps a terminating NUL.
sockaddr_un addressOf(const std::string& path)
{
    sockaddr_un a {};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof(a.sun_path) - 1);
    return a;
}

// A datagram as any other program would send it, bypassing our encoder.
bool sendRaw(const std::string& path, const std::string& datagram)
{
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_un a = addressOf(path);
    // MSG_DONTWAIT turns a full queue into false instead of a hang. An empty datagram counts as
    // sent too, since 0 bytes sent equals its size.
    return ::sendto(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&a), sizeof(a))
        == static_cast<ssize_t>(datagram.size());
}

// Leaves a socket file nobody is bound to, as a process that died would.
void leaveStaleSocket(const std::string& path)
{
    // The descriptor closes at the end of the function, but closing does not unlink the name bound
    // below, and that is what makes the socket stale.
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const sockaddr_un a = addressOf(path);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
}

// GoogleTest builds a new fixture for each test, so the runtime folder starts afresh each time and
// nothing passes from one test to the next.
class MessagesTest : public ::testing::Test
{
protected:
    platformtest::PrivateRuntimeDir m_runtime;
};

// Registration answers with a number from 0xC000 to 0xFFFF, or 0 for a name it refuses: an empty
// one, one with a line break, or one over 255 bytes.
TEST(RegisteredMessages, StableInRangeAndValidated)
{
    const uint32_t n = platform::registerWindowMessage("XX_FWDL_04B8_0005");
    EXPECT_GE(n, 0xC000u);
    EXPECT_LE(n, 0xFFFFu);
    EXPECT_EQ(platform::registerWindowMessage("XX_FWDL_04B8_0005"), n);
    EXPECT_EQ(platform::registerWindowMessage("xx_fwdl_04b8_0005"), n) << "names ignore case";
    EXPECT_NE(platform::registerWindowMessage("XX_FWDL_04B8_0006"), n);
    EXPECT_EQ(platform::registerWindowMessage(""), 0u);
    EXPECT_EQ(platform::registerWindowMessage("bad\nname"), 0u);
    EXPECT_EQ(platform::registerWindowMessage(std::string(256, 'a')), 0u);
    EXPECT_NE(platform::registerWindowMessage(std::string(255, 'a')), 0u);
}

TEST_F(MessagesTest, FolderIsPrivate)
{
    const std::string folder = platform::messageFolder();
    EXPECT_EQ(folder, m_runtime.path() + "/prnflash-msg");
    struct stat st = {};
    // lstat and not stat, so that a link would show up as a link and not as the folder behind it.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link in its place (someone else's folder) is refused, and so are windows.
    fs::remove(folder);
    // The link leads to a folder the same user owns, so neither ownership nor a missing target
    // explains the refusal: being a link is enough.
    fs::create_directory_symlink(m_runtime.path(), folder);
    EXPECT_EQ(platform::messageFolder(), "");
    EXPECT_FALSE(MessageWindow::create("Class", "Title"));
}

TEST_F(MessagesTest, RoundTripFromFindToReceive)
{
    // Counted before the window exists and compared after it is gone, so a descriptor left open by
    // create, findWindow, postMessage or receive would show.
    const int fdsBefore = testsupport::countOpenFds();
    {
        auto w = MessageWindow::create("ProgressClass", "Caller Window");
        ASSERT_TRUE(w);
        EXPECT_FALSE(platform::findWindow("ProgressClass", "Caller window")) << "titles match exactly";
        EXPECT_FALSE(platform::findWindow("progressclass", "Caller Window")) << "classes match exactly";
        const auto target = platform::findWindow("ProgressClass", "Caller Window");
        ASSERT_TRUE(target);
        EXPECT_EQ(target->socketPath(), w->target().socketPath());

        // The ends of each range: wParam is unsigned and lParam signed, both 64 bits wide, and the
        // message number has 32. A conversion through a narrower or differently signed type would
        // change one of these.
        const Message sent[] = {
            { kProgress, 0, 0, {} },
            { kProgress, 1, 50, {} },
            { 7, std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min(), {} },
            { std::numeric_limits<uint32_t>::max(), 0, -1, {} },
        };
        // All four are queued before the first is read, so the loop after this one checks the
        // order as well as the values.
        for (const auto& m : sent)
            EXPECT_TRUE(platform::postMessage(*target, m.message, m.wParam, m.lParam));
        for (const auto& m : sent) {
            const auto got = w->receive(2000);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->message, m.message);
            EXPECT_EQ(got->wParam, m.wParam);
            EXPECT_EQ(got->lParam, m.lParam);
            EXPECT_EQ(got->registeredName, "");
        }
        // With the queue empty, receive has to wait out its time-out and then return nothing. The
        // limit is 90 for a time-out of 100 to allow for rounding.
        const auto start = Clock::now();
        EXPECT_FALSE(w->receive(100));
        EXPECT_GE(msSince(start), 90);
    }
    EXPECT_EQ(testsupport::countOpenFds(), fdsBefore);
    // Closing the window removed its socket.
    EXPECT_FALSE(platform::findWindow("ProgressClass", "Caller Window"));
    // Only sockets are ruled out; other files may stay in the folder. symlink_status looks at the
    // entry itself without following it.
    for (const auto& e : fs::directory_iterator(platform::messageFolder()))
        EXPECT_FALSE(fs::is_socket(e.symlink_status())) << e.path();
}

TEST_F(MessagesTest, RegisteredMessageCarriesItsName)
{
    auto w = MessageWindow::create("Wizard", "Firmware Upgrader");
    ASSERT_TRUE(w);
    const uint32_t n = platform::registerWindowMessage("XX_FWDL_04B8_0005");
    ASSERT_TRUE(platform::postMessage(w->target(), n, 0, 0));
    auto got = w->receive(2000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message, n);
    EXPECT_EQ(got->registeredName, "XX_FWDL_04B8_0005");

    // A sender whose number differs (another build) still arrives as our number.
    ASSERT_TRUE(sendRaw(w->target().socketPath(), "PRNMSG 1 49152 3 4 XX_FWDL_04B8_0005"));
    got = w->receive(2000);
    ASSERT_TRUE(got);
    // 49152 is 0xC000, the bottom of the registered range. Because a name follows, the name
    // decides and the number in the datagram is not passed on.
    EXPECT_EQ(got->message, n);
    EXPECT_EQ(got->wParam, 3u);
    EXPECT_EQ(got->lParam, 4);
}

TEST_F(MessagesTest, BroadcastReachesEveryLiveWindow)
{
    auto a = MessageWindow::create("Wizard", "One");
    auto b = MessageWindow::create("Other", "Two");
    ASSERT_TRUE(a && b);
    // Two entries the broadcast meets but must not count: a socket that no process has open, and
    // an ordinary file. The result is the number of windows reached, here 2 out of 4 entries.
    leaveStaleSocket(platform::messageFolder() + "/stale@socket");
    testsupport::writeFile(platform::messageFolder() + "/not-a-socket", "x");

    const uint32_t n = platform::registerWindowMessage("XX_FWDL_0000_0000");
    EXPECT_EQ(platform::broadcastMessage(n, 0, 0), 2);
    for (auto* w : { a.get(), b.get() }) {
        const auto got = w->receive(2000);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->message, n);
        EXPECT_EQ(got->registeredName, "XX_FWDL_0000_0000");
    }
}

TEST_F(MessagesTest, StaleSocketIsNotAWindowAndIsReplaced)
{
    std::string path;
    {
        auto w = MessageWindow::create("Class", "Title");
        ASSERT_TRUE(w);
        // The path is taken from a real window, since it follows from the class and title. That
        // window removes its socket on leaving the block, which frees the name for the stale one.
        path = w->target().socketPath();
    }
    leaveStaleSocket(path);
    ASSERT_TRUE(fs::is_socket(path));
    EXPECT_FALSE(platform::findWindow("Class", "Title"));
    // Built straight from the path, this target skips findWindow, so posting has to notice by
    // itself that nobody listens.
    EXPECT_FALSE(platform::postMessage(platform::WindowTarget(path), kProgress, 0, 0));

    auto w = MessageWindow::create("Class", "Title");
    ASSERT_TRUE(w);
    // The same class and title lead to the same path, so the new window stands exactly where the
    // stale socket was.
    EXPECT_EQ(w->target().socketPath(), path);
    const auto target = platform::findWindow("Class", "Title");
    ASSERT_TRUE(target);
    EXPECT_TRUE(platform::postMessage(*target, kProgress, 128, 0));
    EXPECT_TRUE(w->receive(2000));
}

TEST_F(MessagesTest, LiveWindowOrForeignFileIsNotReplaced)
{
    auto w = MessageWindow::create("Class", "Title");
    ASSERT_TRUE(w);
    EXPECT_FALSE(MessageWindow::create("Class", "Title")) << "same class and title in this process";
    {
        // The child's exit status carries the answer: 1 if it got a window, 0 if it was refused.
        platformtest::Forked child([] { return MessageWindow::create("Class", "Title") ? 1 : 0; });
        EXPECT_EQ(child.wait(), 0) << "same class and title in another process";
    }
    const std::string path = w->target().socketPath();
    // The window has to go first, because bind fails on a path that still exists.
    w.reset();

    // A peer that binds without our lock is still a live window.
    {
        platform::UniqueFd peer(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const sockaddr_un a = addressOf(path);
        ASSERT_EQ(::bind(peer.get(), reinterpret_cast<const sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_FALSE(MessageWindow::create("Class", "Title"));
        EXPECT_TRUE(platform::findWindow("Class", "Title"));
        ::unlink(path.c_str());
    }
    // Something that is not a socket stays where it is.
    testsupport::writeFile(path, "not ours");
    EXPECT_FALSE(MessageWindow::create("Class", "Title"));
    EXPECT_FALSE(platform::findWindow("Class", "Title"));
    // Neither the create nor the find above may remove, truncate or write to the file.
    EXPECT_EQ(testsupport::readFile(path), "not ours");
}

TEST_F(MessagesTest, LongAndOddNamesStayDistinctAndFitTheSocketAddress)
{
    // Much longer than a Unix socket path can be (108 bytes on Linux), so the file name cannot
    // hold the title in full. The second title differs only in its last character, which plain
    // truncation would lose.
    const std::string longTitle(300, 'T');
    // The middle pairs would collide if class and title were simply joined: "C/D" with "t" and "C"
    // with "D/t" both give "C/D/t" when joined by a slash, and the next pair does the same with
    // "@".
    const std::pair<std::string, std::string> names[] = {
        { "C", longTitle }, { "C", longTitle + "2" },
        { "C/D", "t" },     { "C", "D/t" },
        { "C@D", "t" },     { "C", "D@t" },
        { "", "" },         { "..", "\xE5\x8D\xB0\xE8\xA1\xA8\xE6\x9C\xBA" },
    };
    // The windows stay open until all messages are posted, so two names sharing a path would show
    // as a refused create or as a message in the wrong queue.
    std::vector<std::unique_ptr<MessageWindow>> windows;
    for (const auto& [cls, title] : names) {
        SCOPED_TRACE(cls + " / " + title.substr(0, 20));
        auto w = MessageWindow::create(cls, title);
        ASSERT_TRUE(w);
        // A slash in the class or title must not lead into a subfolder or out of the folder, nor
        // may "..".
        EXPECT_EQ(fs::path(w->target().socketPath()).parent_path(), platform::messageFolder());
        const auto target = platform::findWindow(cls, title);
        ASSERT_TRUE(target);
        // The size before the push is the index this window is about to get, so window 0 receives
        // 0, window 1 receives 1, and the loop below can tell whose message it reads.
        ASSERT_TRUE(platform::postMessage(*target, kProgress, 1, static_cast<int64_t>(windows.size())));
        windows.push_back(std::move(w));
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const auto got = windows[i]->receive(2000);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->lParam, static_cast<int64_t>(i)) << "message went to another window";
    }
}

TEST_F(MessagesTest, MalformedDatagramsAreIgnored)
{
    auto w = MessageWindow::create("Class", "Title");
    ASSERT_TRUE(w);
    const std::string path = w->target().socketPath();
    // The accepted form is "PRNMSG 1", the number, wParam and lParam, each after a single space,
    // then perhaps a name. Most rows break it in one place. The three long numbers are each one
    // past the limit of their field: 2^32 for the number, 2^64 for wParam and 2^63 for lParam.
    const std::string bad[] = {
        "",
        "PRNMSG 1",
        "PRNMSG 1 ",
        "PRNMSG 2 1025 0 0",
        "prnmsg 1 1025 0 0",
        "PRNMSG 1 1025 0",
        "PRNMSG 1 1025 0 0 ",
        "PRNMSG 1  1025 0 0",
        "PRNMSG 1 1025 -1 0",
        "PRNMSG 1 1025 0 +1",
        "PRNMSG 1 1025 0x1 0",
        "PRNMSG 1 1025 1 2x",
        "PRNMSG 1 4294967296 0 0",
        "PRNMSG 1 1025 18446744073709551616 0",
        "PRNMSG 1 1025 0 9223372036854775808",
        "PRNMSG 1 1025 0 0 name-on-an-unregistered-number",
        "PRNMSG 1 49152 0 0 bad\x01name",
        "PRNMSG 1 49152 0 0 " + std::string(256, 'n'),
        "PRNMSG 1 1025 0 0\n\n",
        "PRNMSG 1 1025 0 0\r\n",
        std::string("PRNMSG 1 1025 0 0\0", 18),
        "PRNMSG 1 1025 0 0 " + std::string(2000, 'x'), // longer than any message
    };
    for (const auto& d : bad) {
        SCOPED_TRACE(d.substr(0, 40));
        ASSERT_TRUE(sendRaw(path, d));
        ASSERT_TRUE(sendRaw(path, "PRNMSG 1 1025 1 42\n")); // one trailing newline is fine
        // Datagrams arrive in order, so if the first message out is the good one sent second, the
        // bad one was dropped and did not merely come late.
        const auto got = w->receive(2000);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->message, kProgress);
        EXPECT_EQ(got->wParam, 1u);
        EXPECT_EQ(got->lParam, 42);
    }
    // Only malformed ones waiting: the time-out still holds.
    ASSERT_TRUE(sendRaw(path, "garbage"));
    const auto start = Clock::now();
    // A dropped datagram wakes the wait but must neither end it early nor be handed over; the full
    // 150 ms still have to pass.
    EXPECT_FALSE(w->receive(150));
    EXPECT_GE(msSince(start), 140);
}

TEST_F(MessagesTest, PostingToAMissingWindowFailsAtOnce)
{
    EXPECT_FALSE(platform::findWindow("No", "Window"));
    const platform::WindowTarget nowhere(platform::messageFolder() + "/No@Window");
    const auto start = Clock::now();
    EXPECT_FALSE(platform::postMessage(nowhere, kProgress, 0, 0));
    // It may wait up to 5000 ms for room in a queue, but a missing socket has no queue to wait
    // for, so both calls together have to stay under 1000.
    EXPECT_FALSE(platform::postMessageWait(nowhere, kProgress, 0, 0, 5000));
    EXPECT_LT(msSince(start), 1000);
    EXPECT_EQ(platform::broadcastMessage(kProgress, 0, 0), 0);
}

// A Unix datagram socket queues only a few datagrams; postMessage gives up at
// once when the queue is full, postMessageWait waits (bounded) for room.
TEST_F(MessagesTest, FullQueueFailsFastOrWaitsForRoom)
{
    auto w = MessageWindow::create("Slow", "Reader");
    ASSERT_TRUE(w);
    int accepted = 0;
    const auto start = Clock::now();
    // The limit of 10000 ends the loop should the queue never fill. Each message carries its
    // index, and accepted ends as the exact number waiting in the queue.
    while (accepted < 10000 && platform::postMessage(w->target(), kProgress, 1, accepted))
        ++accepted;
    EXPECT_LT(accepted, 10000) << "queue never filled";
    EXPECT_LT(msSince(start), 2000);

    const auto waitStart = Clock::now();
    // Nobody reads yet, so the call has to use up its 200 ms and then fail.
    EXPECT_FALSE(platform::postMessageWait(w->target(), kProgress, 128, 0, 200));
    EXPECT_GE(msSince(waitStart), 150);
    EXPECT_LT(msSince(waitStart), 3000);

    // Starts reading only after 100 ms, so the post below finds the queue still full and has to
    // wait. It takes exactly the accepted messages and so leaves the last one for the check at the
    // end.
    std::jthread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (int i = 0; i < accepted; ++i)
            w->receive(2000);
    });
    EXPECT_TRUE(platform::postMessageWait(w->target(), kProgress, 128, 0, 5000));
    // Joined before the next receive, so that two threads never read from the window at once.
    reader.join();
    const auto last = w->receive(2000);
    ASSERT_TRUE(last);
    // The messages that filled the queue carry 1 and this one 128, so it is the late post that
    // arrived, behind the others.
    EXPECT_EQ(last->wParam, 128u);
}

} // namespace
