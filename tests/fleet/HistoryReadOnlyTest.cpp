// Listing the history changes nothing: no folder, no file, no lock, and it
// works where nothing can be written. Also: one writer per database.
#include "TestSupport.h"

#include <array>
#include <csignal>
#include <cstdio>
#include <fleet/History.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

using fleet::History;
using fleet::Outcome;
using fleet::Step;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

std::set<std::string> contents(const fs::path& folder)
{
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(e.path(), folder).string());
    return names;
}

struct ProgramRun
{
    int status = -1;
    std::string out;
};

// prnfleet with `args` (and `env` added to the environment), its exit status
// and stdout. Runs in this process's namespaces.
ProgramRun prnfleet(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    std::string command;
    for (const std::string& e : env)
        command += e + " ";
    command += std::string(PRNFLASH_BIN_DIR) + "/prnfleet";
    for (const std::string& a : args)
        command += " '" + a + "'";
    ProgramRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    std::array<char, 4096> buffer {};
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        run.out.append(buffer.data(), n);
    const int st = ::pclose(pipe);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return run;
}

// Makes `folder` read-only for this process only: a mount namespace of its
// own with a read-only bind mount. False when the system does not allow it.
bool readOnlyHere(const fs::path& folder)
{
    return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0
        && ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// `body` in a forked child; its return value (77: skipped) is the result.
int inChild(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void addAttempt(History& h, const std::string& address)
{
    const auto id = h.beginAttempt({ address, "Lab", "" }, "P", "1.0");
    ASSERT_TRUE(id) << id.error;
    ASSERT_TRUE(h.finishAttempt(*id, Outcome::Verified, "2.0"));
}

TEST(HistoryListing, AMissingDatabaseIsNoHistoryYetAndNothingIsCreated)
{
    TempDir dir;
    const fs::path state = dir / "state";
    fs::create_directory(state);
    const struct
    {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string out;
    } cases[] = {
        { { "history", "--history", (dir / "a/b/history.sqlite").string() }, {}, "no history yet" },
        { { "history", "--history", (dir / "a/b/history.sqlite").string(), "--json" }, {}, "" },
        { { "history" }, { "XDG_STATE_HOME=" + state.string() }, "no history yet" },
    };
    for (const auto& c : cases) {
        const ProgramRun run = prnfleet(c.args, c.env);
        EXPECT_EQ(run.status, 0) << c.args.back();
        EXPECT_EQ(run.out.substr(0, c.out.size()), c.out) << run.out;
        EXPECT_EQ(contents(dir.path()), std::set<std::string> { "state" });
    }
    // An empty file (as an older listing left) is no history either, and stays as it is.
    testsupport::writeFile(dir / "empty.sqlite", "");
    const auto empty = History::openReadOnly(dir / "empty.sqlite");
    ASSERT_TRUE(empty) << empty.error;
    EXPECT_FALSE(*empty);
    EXPECT_EQ(contents(dir.path()), (std::set<std::string> { "state", "empty.sqlite" }));
}

TEST(HistoryListing, ReadsOnAReadOnlyMountAlsoBesideALiveWriter)
{
    TempDir dir;
    const fs::path path = dir / "history.sqlite";
    {
        auto h = History::open(path);
        ASSERT_TRUE(h) << h.error;
        addAttempt(*h, "10.77.0.2");
    }
    const std::set<std::string> closed = contents(dir.path());

    // Nobody writes: the folder could not hold a new file anyway.
    const int quiet = inChild([&] {
        if (!readOnlyHere(dir.path()))
            return 77;
        const ProgramRun run = prnfleet({ "history", "--history", path.string(), "--json" });
        return run.status == 0 && run.out.find("\"address\":\"10.77.0.2\"") != std::string::npos
                && contents(dir.path()) == closed
            ? 0
            : 1;
    });
    if (quiet == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(quiet, 0);

    // A run is writing (its log and index file are there): the listing sees
    // its newest record, from a read-only mount too.
    auto writer = History::open(path);
    ASSERT_TRUE(writer) << writer.error;
    addAttempt(*writer, "10.77.0.3");
    const std::set<std::string> live = contents(dir.path());
    EXPECT_EQ(inChild([&] {
                  if (!readOnlyHere(dir.path()))
                      return 77;
                  const ProgramRun run = prnfleet({ "history", "--history", path.string(), "--json" });
                  return run.status == 0 && run.out.find("10.77.0.3") != std::string::npos
                          && run.out.find("10.77.0.2") != std::string::npos
                      ? 0
                      : 1;
              }),
              0);
    const ProgramRun beside = prnfleet({ "history", "--history", path.string(), "--json" });
    EXPECT_EQ(beside.status, 0);
    EXPECT_NE(beside.out.find("10.77.0.3"), std::string::npos) << beside.out;
    EXPECT_EQ(contents(dir.path()), live);
}

TEST(HistoryListing, OneWriterPerDatabaseAndAReaderNeverMarks)
{
    TempDir dir;
    const fs::path path = dir / "history.sqlite";
    auto first = History::open(path);
    ASSERT_TRUE(first) << first.error;
    const auto open = first->beginAttempt({ "10.77.0.2", "Lab", "" }, "P", "1.0");
    ASSERT_TRUE(open && first->updateStep(*open, Step::Sending));

    // A second writer, in this process or another, is refused and changes nothing.
    const auto second = History::open(path);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error.find(path.string()), std::string::npos) << second.error;
    EXPECT_NE(second.error.find("in use by another run"), std::string::npos) << second.error;
    EXPECT_EQ(inChild([&] { return History::open(path) ? 1 : 0; }), 0);

    // A reader cannot mark the live attempt interrupted.
    auto reader = History::openReadOnly(path);
    ASSERT_TRUE(reader && *reader) << reader.error;
    EXPECT_FALSE((*reader)->markInterrupted());
    const auto still = first->attempt(*open);
    ASSERT_TRUE(still && *still);
    EXPECT_EQ((*still)->outcome, Outcome::InProgress);

    // The lock goes with its holder, also a killed one.
    first.value.reset();
    EXPECT_TRUE(History::open(path));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        auto h = History::open(path);
        if (::write(ready[1], h ? "A" : "F", 1) != 1)
            ::_exit(2);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(answer, 'A');
    EXPECT_FALSE(History::open(path)) << "the child holds it";
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(History::open(path));
}

} // namespace
