// Starting a helper program detached: the result tells started from not
// found, nothing waits for the program, no zombie stays, and the program gets
// nothing of the caller's (descriptors, environment).
#include "Spawn.h"

#include "SnmpTestKit.h"
#include "TestSupport.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using prnnettest::Stopwatch;

namespace {

void expectNoChildLeft()
{
    errno = 0;
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Spawn, ResultTellsStartedFromNotFound)
{
    struct Case
    {
        const char* path;
        int result;
    };
    const Case cases[] = {
        { "/bin/true", prnnet::kSpawnStarted },
        { "/no/such/program", prnnet::kSpawnNotFound },
        { "/tmp", prnnet::kSpawnNotFound },
        { nullptr, prnnet::kSpawnNotFound },
    };
    for (const Case& c : cases) {
        const char* const argv[] = { "x", nullptr };
        const int before = testsupport::countOpenFds();
        EXPECT_EQ(prnnet::startDetached(c.path, argv), c.result) << (c.path ? c.path : "null");
        EXPECT_EQ(testsupport::countOpenFds(), before);
        expectNoChildLeft();
    }
}

TEST(Spawn, DoesNotWaitForTheProgram)
{
    const char* const argv[] = { "sleep", "3", nullptr };
    const Stopwatch clock;
    EXPECT_EQ(prnnet::startDetached("/bin/sleep", argv), prnnet::kSpawnStarted);
    EXPECT_LT(clock.ms(), 1000);
    expectNoChildLeft();
}

TEST(Spawn, ProgramGetsNoDescriptorsAndAFixedEnvironment)
{
    testsupport::TempDir dir;
    const std::string out = (dir / "out").string();
    int leaked[2];
    ASSERT_EQ(pipe(leaked), 0); // deliberately without close-on-exec
    setenv("PRNNET_SPAWN_PROBE", "visible", 1);
    const std::string script = "ls /proc/self/fd | wc -l > " + out + ".tmp; echo \"$PRNNET_SPAWN_PROBE\" >> "
        + out + ".tmp; mv " + out + ".tmp " + out;
    const char* const argv[] = { "sh", "-c", script.c_str(), nullptr };
    EXPECT_EQ(prnnet::startDetached("/bin/sh", argv), prnnet::kSpawnStarted);
    unsetenv("PRNNET_SPAWN_PROBE");
    close(leaked[0]);
    close(leaked[1]);
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return access(out.c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
    // 0, 1, 2 and the folder ls reads; an empty line for the variable.
    EXPECT_EQ(testsupport::readFile(out), "4\n\n");
}

} // namespace
