/*
 * Runs the prnwatch program as a child process and checks what it prints, how it exits and what it
 * leaves behind. The fixture points this process at a private runtime folder, and each child gets
 * the same folder through its environment, so window lookups here find the child's window. A test
 * starts the child, waits for its ready file, looks the window up by class and title and posts
 * messages or sends a signal. It then waits for the exit before it compares the output.
 */
#include "PlatformTestSupport.h"
#include "TestSupport.h"
#include "platform/Messages.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The wParam of this message selects its meaning: 0 start, 1 progress with the percentage in
// lParam, 128 done, 255 failed with the reason code in lParam. Done and failed end prnwatch.
constexpr uint32_t kProgress = 1025;

// prnwatch started in the test's private runtime folder, its output in files.
class Prnwatch
{
public:
    Prnwatch(const platformtest::PrivateRuntimeDir& runtime, const std::vector<std::string>& extraArgs = {})
        : m_ready((m_dir / "ready").string())
        , m_out((m_dir / "out").string())
    {
        std::vector<std::string> argv { testsupport::binDir() + "/prnwatch", "WatchClass", "Watch Title",
                                        "--ready-file", m_ready };
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        m_child = std::make_unique<testsupport::ChildProcess>(
            argv, std::vector<std::string> { runtime.env() }, m_out, (m_dir / "err").string());
    }
    bool waitReady()
    {
        return testsupport::waitUntil([&] { return fs::exists(m_ready); }, 10s);
    }
    // An empty optional equals no exit status, so a comparison with an expected number fails in
    // that case too.
    std::optional<int> wait() { return m_child->wait(10s); }
    void terminate(int sig) { ::kill(m_child->pid(), sig); }
    std::string out() const { return testsupport::readFile(m_out); }
    std::string readyContent() const { return testsupport::readFile(m_ready); }

private:
    // Must stay the first member: the constructor's initializers build m_ready and m_out from it.
    // Being declared last, m_child is destroyed before the folder object.
    testsupport::TempDir m_dir;
    std::string m_ready;
    std::string m_out;
    std::unique_ptr<testsupport::ChildProcess> m_child;
};

class PrnwatchTest : public ::testing::Test
{
protected:
    // Built before the test body and destroyed after it, so it outlives every Prnwatch a test
    // creates.
    platformtest::PrivateRuntimeDir m_runtime;
};

TEST_F(PrnwatchTest, PrintsEachMessageAndEndsWithZeroOnDone)
{
    Prnwatch watch(m_runtime);
    ASSERT_TRUE(watch.waitReady());
    const auto target = platform::findWindow("WatchClass", "Watch Title");
    ASSERT_TRUE(target);
    EXPECT_EQ(watch.readyContent(), target->socketPath() + "\n");

    const uint32_t registered = platform::registerWindowMessage("XX_FWDL_04B8_0005");
    struct Post
    {
        uint32_t message;
        uint64_t wParam;
        int64_t lParam;
    };
    // The done message has to come last because prnwatch exits on it. Message 12 and the progress
    // message with wParam 9 have no known meaning and must print as bare numbers.
    const Post posts[] = {
        { kProgress, 0, 0 }, { kProgress, 1, 25 }, { kProgress, 1, 50 },  { registered, 0, 0 },
        { 12, 3, -4 },       { kProgress, 9, 9 },  { kProgress, 128, 0 },
    };
    for (const auto& p : posts)
        ASSERT_TRUE(platform::postMessageWait(*target, p.message, p.wParam, p.lParam, 5000));

    EXPECT_EQ(watch.wait(), 0);
    // The number of a registered message is known only at run time, so the expected line is
    // assembled from it.
    const std::string r = std::to_string(registered);
    EXPECT_EQ(watch.out(),
              "1025 0 0\tstart\n"
              "1025 1 25\tprogress 25%\n"
              "1025 1 50\tprogress 50%\n"
                  + r + " 0 0 XX_FWDL_04B8_0005\n"
                  + "12 3 -4\n"
                    "1025 9 9\n"
                    "1025 128 0\tdone\n");
    EXPECT_FALSE(platform::findWindow("WatchClass", "Watch Title"));
}

TEST_F(PrnwatchTest, FailedMessagesNameTheReasonAndEndWithOne)
{
    // Code 7 has no name, so the number itself is expected: "failed 7".
    const std::pair<int64_t, const char*> reasons[] = {
        { 1, "connect" }, { 2, "file" }, { 4, "not-ready" }, { 255, "write" }, { 7, "7" },
    };
    for (const auto& [code, text] : reasons) {
        SCOPED_TRACE(text);
        // A failed message ends the process, so each reason needs a new one. All use the same
        // class and title, which works only if the previous run gave up its window.
        Prnwatch watch(m_runtime);
        ASSERT_TRUE(watch.waitReady());
        const auto target = platform::findWindow("WatchClass", "Watch Title");
        ASSERT_TRUE(target);
        ASSERT_TRUE(platform::postMessage(*target, kProgress, 255, code));
        EXPECT_EQ(watch.wait(), 1);
        EXPECT_EQ(watch.out(), "1025 255 " + std::to_string(code) + "\tfailed " + text + "\n");
    }
}

TEST_F(PrnwatchTest, TimeOutAndSignalsEndItAndRemoveTheSocket)
{
    struct Case
    {
        std::vector<std::string> args;
        int signal; // 0: none
        int expected;
    };
    // A signal gives 128 plus its number: SIGTERM is 15, hence 143, and SIGINT is 2, hence 130.
    // The last case also sets a long timeout, to show that the signal's status wins over the
    // timeout's 3.
    const Case cases[] = {
        { { "--timeout", "200" }, 0, 3 },
        { {}, SIGTERM, 143 },
        { { "--timeout", "60000" }, SIGINT, 130 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Prnwatch watch(m_runtime, c.args);
        ASSERT_TRUE(watch.waitReady());
        if (c.signal)
            watch.terminate(c.signal);
        EXPECT_EQ(watch.wait(), c.expected);
        EXPECT_EQ(watch.out(), "");
        EXPECT_FALSE(platform::findWindow("WatchClass", "Watch Title"));
        // A failed lookup alone would not prove that the socket file is gone, so the folder is
        // searched too. symlink_status judges the entry itself without following links.
        for (const auto& e : fs::directory_iterator(platform::messageFolder()))
            EXPECT_FALSE(fs::is_socket(e.symlink_status())) << e.path();
    }
}

TEST_F(PrnwatchTest, UsageErrorsAndABusyWindowEndWithTwo)
{
    const std::string prnwatch = testsupport::binDir() + "/prnwatch";
    const std::vector<std::vector<std::string>> bad = {
        { prnwatch },
        { prnwatch, "OnlyClass" },
        { prnwatch, "C", "T", "extra" },
        { prnwatch, "C", "T", "--timeout" },
        { prnwatch, "C", "T", "--timeout", "-5" },
        { prnwatch, "C", "T", "--timeout", "12ms" },
        { prnwatch, "C", "T", "--ready-file" },
        { prnwatch, "C", "T", "--bogus" },
    };
    for (const auto& argv : bad) {
        SCOPED_TRACE(argv.size());
        const auto r = testsupport::runProgram(argv, 10s, { m_runtime.env() });
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("usage"), std::string::npos);
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(r.err.rfind("prnwatch: ", 0), 0u) << "the reason comes first: " << r.err;
    }
    const auto help = testsupport::runProgram({ prnwatch, "--help" }, 10s);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: prnwatch CLASS TITLE", 0), 0u) << help.out;
    const auto version = testsupport::runProgram({ prnwatch, "--version" }, 10s);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("prnwatch ", 0), 0u) << version.out;

    Prnwatch first(m_runtime);
    ASSERT_TRUE(first.waitReady());
    // The first instance still holds this class and title. Should the second one start watching
    // anyway, its timeout would end it with a status other than 2.
    const auto second = testsupport::runProgram(
        { prnwatch, "WatchClass", "Watch Title", "--timeout", "5000" }, 10s, { m_runtime.env() });
    EXPECT_EQ(second.status, 2);
    EXPECT_TRUE(platform::findWindow("WatchClass", "Watch Title")) << "the first one keeps its window";
}

} // namespace
