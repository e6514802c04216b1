/*
 * Checks the update history that is kept in an SQLite file: an attempt is begun, moved from step
 * to step and finished once, and later runs decide from the stored rows what to do with a printer.
 * Tests that store something use a temporary folder of their own, write through History and read
 * back through it, through a read-only connection or with plain SQL. A rerun is played by closing
 * the database, opening it again and calling markInterrupted before the queries. The last test
 * does this with a real writer process that is killed while it records.
 */
#include "TestSupport.h"

#include <algorithm>
#include <csignal>
#include <fleet/History.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using fleet::Attempt;
using fleet::History;
using fleet::Outcome;
using fleet::PrinterIdentity;
using fleet::Step;
using testsupport::TempDir;
namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// A clock that moves one second per reading from 2026-12-15T13:00:00Z.
History::Clock steppingClock()
{
    // The time lives behind a shared pointer, so copies of the clock go on from the same reading
    // instead of each starting again.
    auto next = std::make_shared<std::chrono::system_clock::time_point>(
        std::chrono::system_clock::from_time_t(1797339600));
    return [next] {
        // The old value is returned and the step taken afterwards, so the first reading is exactly
        // 13:00:00 and the second 13:00:01.
        const auto now = *next;
        *next += std::chrono::seconds(1);
        return now;
    };
}

// The first column of the first row, read with SQLite directly.
std::string queryText(const fs::path& path, const char* sql)
{
    // Failures come back as texts in angle brackets, so a comparison in a test shows whether the
    // file could not be opened or the statement gave no row.
    sqlite3* db = nullptr;
    std::string out = "<cannot open>";
    // Read-write without the create flag: a missing file stays missing, while the UPDATE used by a
    // later test can still write.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        // Waits up to five seconds for a lock held by another connection instead of failing at
        // once.
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* stmt = nullptr;
        out = "<no row>";
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // The text belongs to the statement, so it has to be copied into out before this call.
        // Finalizing a null statement does nothing, which covers a failed prepare.
        sqlite3_finalize(stmt);
    }
    // SQLite usually hands out a handle even when opening fails, so it is closed on both paths.
    sqlite3_close_v2(db);
    return out;
}

// Throws instead of using ASSERT, which works only in functions returning void. GoogleTest reports
// the exception as a failure of the running test.
History openHistory(const fs::path& path, History::Clock clock = {})
{
    auto h = History::open(path, std::move(clock));
    if (!h)
        throw std::runtime_error(h.error);
    return std::move(*h);
}

TEST(History, AnAttemptRoundTripsAndASecondConnectionSeesIt)
{
    TempDir dir;
    auto h = openHistory(dir / "h.sqlite", steppingClock());
    // A name as hostile as a printer may report: quotes, a format, control
    // characters, bytes that are not UTF-8, a zero byte.
    const PrinterIdentity printer { "10.77.0.2", "\"Lab\" %1 \\ \n\x01\xFF 打印\0x"s, "00:11:22:33:44:55" };
    // Guards the test data itself: without the s suffix the literal would end at its zero byte,
    // and the part behind it would go untested.
    ASSERT_NE(printer.name.find('\0'), std::string::npos);
    const auto id = h.beginAttempt(printer, "cafe01", "1.0 'old'");
    ASSERT_TRUE(id) << id.error;

    auto open = h.attempt(*id);
    ASSERT_TRUE(open && *open) << open.error;
    EXPECT_EQ((*open)->outcome, Outcome::InProgress);
    EXPECT_EQ((*open)->step, Step::Selected);
    EXPECT_EQ((*open)->startedAt, "2026-12-15T13:00:00Z");
    // An empty end time is how an attempt still in progress reads back.
    EXPECT_EQ((*open)->endedAt, "");

    for (const Step step : { Step::Readiness, Step::Sending, Step::Restarting, Step::Verifying })
        ASSERT_TRUE(h.updateStep(*id, step));
    ASSERT_TRUE(h.finishAttempt(*id, Outcome::Verified, "2.0"));

    // The writer h is still open here, so the rows are seen by a second connection beside it.
    auto reader = History::openReadOnly(dir / "h.sqlite");
    ASSERT_TRUE(reader && *reader) << reader.error;
    const auto all = (*reader)->list();
    ASSERT_TRUE(all) << all.error;
    ASSERT_EQ(all->size(), 1U);
    const Attempt& a = all->front();
    EXPECT_EQ(a.id, *id);
    EXPECT_EQ(a.printer.address, printer.address);
    EXPECT_EQ(a.printer.name, printer.name);
    EXPECT_EQ(a.printer.physicalAddress, printer.physicalAddress);
    // A printer that reports a physical address is keyed by it. One without is keyed by its
    // network address, as the query for the held printer in the last test shows.
    EXPECT_EQ(a.printerKey, "00:11:22:33:44:55");
    EXPECT_EQ(a.packageId, "cafe01");
    EXPECT_EQ(a.versionBefore, "1.0 'old'");
    EXPECT_EQ(a.versionAfter, "2.0");
    EXPECT_EQ(a.startedAt, "2026-12-15T13:00:00Z");
    // One second after the start although four step changes lie between, so only the beginning and
    // the end may take a reading from the clock.
    EXPECT_EQ(a.endedAt, "2026-12-15T13:00:01Z");
    EXPECT_EQ(a.outcome, Outcome::Verified);
    EXPECT_EQ(a.step, Step::Done); // verified means every step was done

    // Write-ahead logging is what lets readers work while a writer is active. The mode is stored
    // in the database file, so a separate connection can see it.
    EXPECT_EQ(queryText(dir / "h.sqlite", "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(queryText(dir / "h.sqlite", "SELECT version FROM schema_version"), "1");
}

TEST(History, EveryOutcomeIsStoredAsItsTextAndTheStepKept)
{
    TempDir dir;
    auto h = openHistory(dir / "h.sqlite");
    // Verified is missing because it moves the step to Done, while this test expects Readiness to
    // stay. InProgress is missing because it is not an end and finishAttempt refuses it.
    const Outcome outcomes[] = {
        Outcome::FailedNotGranted,       Outcome::FailedConnect,    Outcome::FailedWrite,
        Outcome::FailedDownloadError,    Outcome::FailedOldVersion, Outcome::FailedNoReturn,
        Outcome::SkippedAlreadyVerified, Outcome::SkippedAtVersion, Outcome::SkippedNotAnswering,
        Outcome::SkippedFiltered,        Outcome::Interrupted,
    };
    std::vector<std::int64_t> ids;
    for (const Outcome outcome : outcomes) {
        const auto id = h.beginAttempt({ "10.77.0.2", "p", "" }, "pkg", "1.0");
        ASSERT_TRUE(id) << id.error;
        ASSERT_TRUE(h.updateStep(*id, Step::Readiness));
        const auto st = h.finishAttempt(*id, outcome, "");
        ASSERT_TRUE(st) << fleet::outcomeText(outcome) << ": " << st.error;
        ids.push_back(*id);
    }
    const auto all = h.list();
    ASSERT_TRUE(all) << all.error;
    ASSERT_EQ(all->size(), std::size(outcomes));
    for (size_t i = 0; i < std::size(outcomes); ++i) {
        // The list runs from newest to oldest and ids from oldest to newest. With 11 outcomes, i =
        // 0 looks at index 10 and i = 10 at index 0.
        const Attempt& a = (*all)[all->size() - 1 - i]; // newest first
        EXPECT_EQ(a.id, ids[i]);
        EXPECT_EQ(a.outcome, outcomes[i]);
        EXPECT_EQ(a.step, Step::Readiness);
        // Text and value must convert both ways, as the outcome is stored as text and has to be
        // recognised when read.
        EXPECT_EQ(fleet::outcomeFromText(fleet::outcomeText(outcomes[i])), outcomes[i]);
    }
    EXPECT_EQ(queryText(dir / "h.sqlite", "SELECT outcome FROM attempts ORDER BY id LIMIT 1"),
              "failed-not-granted");
}

TEST(History, ChangesToAnAttemptNotInProgressFail)
{
    TempDir dir;
    auto h = openHistory(dir / "h.sqlite");
    const auto id = h.beginAttempt({ "10.77.0.2", "p", "" }, "pkg", "1.0");
    ASSERT_TRUE(id);
    // The refusal must leave the attempt open, or the proper finish on the next line would fail.
    EXPECT_FALSE(h.finishAttempt(*id, Outcome::InProgress, ""));
    ASSERT_TRUE(h.finishAttempt(*id, Outcome::FailedWrite, ""));

    // The four calls run while the array is initialized, in the order written, so all of them are
    // over before the loop looks at a result.
    const struct
    {
        const char* what;
        fleet::Status status;
    } cases[] = {
        { "finish twice", h.finishAttempt(*id, Outcome::Verified, "2.0") },
        { "step after the end", h.updateStep(*id, Step::Sending) },
        { "unknown id", h.updateStep(*id + 100, Step::Sending) },
        { "finish unknown id", h.finishAttempt(*id + 100, Outcome::Verified, "2.0") },
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.status) << c.what;
        EXPECT_NE(c.status.error.find("not in progress"), std::string::npos)
            << c.what << ": " << c.status.error;
    }
    // The refused calls must not have changed the row: it keeps its first outcome and the step it
    // had when it ended.
    const auto a = h.attempt(*id);
    ASSERT_TRUE(a && *a);
    EXPECT_EQ((*a)->outcome, Outcome::FailedWrite);
    EXPECT_EQ((*a)->step, Step::Selected);
}

TEST(History, MarkInterruptedEndsOpenAttemptsKeepingTheirStep)
{
    TempDir dir;
    auto h = openHistory(dir / "h.sqlite");
    const auto done = h.beginAttempt({ "10.77.0.2", "a", "" }, "pkg", "1.0");
    const auto sending = h.beginAttempt({ "10.77.0.3", "b", "" }, "pkg", "1.0");
    const auto restarting = h.beginAttempt({ "10.77.0.4", "c", "" }, "pkg", "1.0");
    ASSERT_TRUE(done && sending && restarting);
    ASSERT_TRUE(h.finishAttempt(*done, Outcome::Verified, "2.0"));
    ASSERT_TRUE(h.updateStep(*sending, Step::Sending));
    ASSERT_TRUE(h.updateStep(*restarting, Step::Restarting));

    // Counts the attempts it changed: the sending and the restarting one. The finished one is not
    // touched, and a second call finds nothing left to mark.
    const auto marked = h.markInterrupted();
    ASSERT_TRUE(marked) << marked.error;
    EXPECT_EQ(*marked, 2);
    const auto again = h.markInterrupted();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0);

    const struct
    {
        std::int64_t id;
        Outcome outcome;
        Step step;
    } expected[] = {
        { *done, Outcome::Verified, Step::Done },
        { *sending, Outcome::Interrupted, Step::Sending },
        { *restarting, Outcome::Interrupted, Step::Restarting },
    };
    for (const auto& e : expected) {
        const auto a = h.attempt(e.id);
        ASSERT_TRUE(a && *a);
        EXPECT_EQ((*a)->outcome, e.outcome) << e.id;
        EXPECT_EQ((*a)->step, e.step) << e.id;
    }
    EXPECT_EQ((*h.attempt(*sending))->endedAt, ""); // when it ended is not known
    // Interrupted is an end like the others, so a late result cannot overwrite it.
    EXPECT_FALSE(h.finishAttempt(*restarting, Outcome::Verified, "2.0"));
}

TEST(History, AttemptsFromSeveralThreadsAreEachRecordedOnce)
{
    TempDir dir;
    auto h = openHistory(dir / "h.sqlite");
    constexpr size_t kThreads = 4;
    constexpr size_t kEach = 25;
    // Each thread appends only to its own inner vector, and the outer one keeps its size, so no
    // lock is needed here. The History object is the one thing the threads write to together.
    std::vector<std::vector<std::int64_t>> ids(kThreads);
    {
        // The threads are joined when this block ends, so the checks below read ids after the last
        // write.
        std::vector<std::jthread> threads;
        threads.reserve(kThreads);
        for (size_t t = 0; t < kThreads; ++t)
            threads.emplace_back([&h, &ids, t] {
                for (size_t i = 0; i < kEach; ++i) {
                    const std::string address = "10.77." + std::to_string(t) + "." + std::to_string(i);
                    const auto id = h.beginAttempt({ address, "p", "" }, "pkg", "1.0");
                    // The address is stored a second time as the version after the update, which
                    // lets the main thread check that a row was not mixed from two attempts. A
                    // failure just ends this thread; the counts of 100 rows and 25 ids per thread
                    // then do not come out.
                    if (!id || !h.updateStep(*id, Step::Sending)
                        || !h.finishAttempt(*id, Outcome::Verified, address))
                        return;
                    ids[t].push_back(*id);
                }
            });
    }
    const auto all = h.list();
    ASSERT_TRUE(all) << all.error;
    ASSERT_EQ(all->size(), kThreads * kEach);
    for (size_t t = 0; t < kThreads; ++t) {
        ASSERT_EQ(ids[t].size(), kEach);
        for (const std::int64_t id : ids[t]) {
            const auto a = h.attempt(id);
            ASSERT_TRUE(a && *a);
            // The id handed back is the row this thread wrote.
            EXPECT_EQ((*a)->versionAfter, (*a)->printer.address);
            // The third number of the address is the thread's index, so an id handed to the wrong
            // thread would be noticed.
            EXPECT_EQ((*a)->printer.address.rfind("10.77." + std::to_string(t) + ".", 0), 0U);
            EXPECT_EQ((*a)->outcome, Outcome::Verified);
        }
    }
}

// One past attempt of a scenario: its printer, package, the last step it
// reached and how it ended (InProgress: left open, then the run was killed).
struct Past
{
    PrinterIdentity printer;
    std::string package;
    Step step;
    Outcome outcome;
};

// Only attempts that got as far as sending count. The last of these decides: if it verified the
// asked package, the printer is done; if it was cut off while restarting or verifying with that
// package, it can be followed. Attempts refused or skipped before sending leave the earlier answer
// standing.
TEST(History, RerunQueriesFollowThePrintersLastAttemptThatSent)
{
    const PrinterIdentity a { "10.77.0.2", "a", "" };
    const PrinterIdentity b { "10.77.0.3", "b", "" };
    // Two network addresses with one physical address: the same printer must be found whichever
    // way it is reached.
    const PrinterIdentity macV4 { "10.77.0.5", "m", "00:11:22:33:44:55" };
    const PrinterIdentity macV6 { "fd77::5", "m", "00:11:22:33:44:55" };
    const struct
    {
        const char* what;
        std::vector<Past> past;
        // The printer the rerun asks about. The package asked for is "P" in each case, so a past
        // with "Q" stands for another package.
        PrinterIdentity asked;
        bool verified;
        bool restarting;
    } cases[] = {
        { "no history", {}, a, false, false },
        { "verified", { { a, "P", Step::Done, Outcome::Verified } }, a, true, false },
        { "verified at another package", { { a, "Q", Step::Done, Outcome::Verified } }, a, false, false },
        { "another printer verified", { { b, "P", Step::Done, Outcome::Verified } }, a, false, false },
        { "updated to another package since",
          { { a, "P", Step::Done, Outcome::Verified }, { a, "Q", Step::Done, Outcome::Verified } },
          a,
          false,
          false },
        { "refused later without sending",
          { { a, "P", Step::Done, Outcome::Verified },
            { a, "P", Step::Readiness, Outcome::FailedNotGranted } },
          a,
          true,
          false },
        { "skipped later",
          { { a, "P", Step::Done, Outcome::Verified },
            { a, "P", Step::Selected, Outcome::SkippedAlreadyVerified } },
          a,
          true,
          false },
        { "a later send failed",
          { { a, "P", Step::Done, Outcome::Verified }, { a, "P", Step::Sending, Outcome::FailedWrite } },
          a,
          false,
          false },
        { "interrupted restarting", { { a, "P", Step::Restarting, Outcome::InProgress } }, a, false, true },
        { "interrupted verifying", { { a, "P", Step::Verifying, Outcome::InProgress } }, a, false, true },
        { "interrupted sending", { { a, "P", Step::Sending, Outcome::InProgress } }, a, false, false },
        { "interrupted restarting at another package",
          { { a, "Q", Step::Restarting, Outcome::InProgress } },
          a,
          false,
          false },
        { "followed and verified after the interruption",
          { { a, "P", Step::Restarting, Outcome::InProgress }, { a, "P", Step::Done, Outcome::Verified } },
          a,
          true,
          false },
        { "the follow-up killed before it started following",
          { { a, "P", Step::Restarting, Outcome::InProgress },
            { a, "P", Step::Selected, Outcome::InProgress } },
          a,
          false,
          true },
        { "the same printer over IPv6, matched by its physical address",
          { { macV4, "P", Step::Done, Outcome::Verified } },
          macV6,
          true,
          false },
    };
    for (const auto& c : cases) {
        TempDir dir;
        {
            // Closing the database at the end of this block matters: a second writer is refused
            // while the first holds it. Attempts left open stay in progress in the file, just as
            // after a killed run.
            auto h = openHistory(dir / "h.sqlite");
            for (const Past& p : c.past) {
                const auto id = h.beginAttempt(p.printer, p.package, "1.0");
                ASSERT_TRUE(id) << c.what;
                // A new attempt already stands at Selected, so only later steps are written.
                if (p.step != Step::Selected) {
                    ASSERT_TRUE(h.updateStep(*id, p.step)) << c.what;
                }
                if (p.outcome != Outcome::InProgress) {
                    ASSERT_TRUE(h.finishAttempt(*id, p.outcome, "")) << c.what;
                }
            }
        }
        auto h = openHistory(dir / "h.sqlite"); // the rerun
        // This has to come before the queries. It turns the attempts left open by the earlier run
        // into Interrupted, the outcome that interruptedWhileRestarting returns.
        ASSERT_TRUE(h.markInterrupted());
        const std::string key = fleet::printerKey(c.asked);
        const auto verified = h.lastVerified(key, "P");
        // For the follow-up that was killed early, both rows are now Interrupted, one at
        // Restarting and a newer one at Selected. The newer one sent nothing, so the older one
        // must still be found.
        const auto restarting = h.interruptedWhileRestarting(key, "P");
        // The results have two levels: the outer one says whether the query worked, the inner one
        // whether a record was found. Finding none is a valid answer.
        ASSERT_TRUE(verified && restarting) << c.what << verified.error << restarting.error;
        EXPECT_EQ(verified->has_value(), c.verified) << c.what;
        EXPECT_EQ(restarting->has_value(), c.restarting) << c.what;
        if (*verified) {
            EXPECT_EQ((*verified)->outcome, Outcome::Verified) << c.what;
            EXPECT_EQ((*verified)->packageId, "P") << c.what;
        }
        if (*restarting) {
            EXPECT_EQ((*restarting)->outcome, Outcome::Interrupted) << c.what;
        }
    }
}

TEST(History, DefaultPathFollowsTheXdgRules)
{
    // A state folder that is empty or relative is passed over in favour of the home folder. If
    // that is not absolute either, there is no default path at all.
    const struct
    {
        std::string_view state;
        std::string_view home;
        std::optional<fs::path> expected;
    } cases[] = {
        { "/s", "/h", fs::path("/s/prnflash/history.sqlite") },
        { "", "/h", fs::path("/h/.local/state/prnflash/history.sqlite") },
        { "relative/state", "/h", fs::path("/h/.local/state/prnflash/history.sqlite") },
        { "", "", std::nullopt },
        { "", "relative", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(fleet::defaultHistoryPath(c.state, c.home), c.expected) << c.state << " " << c.home;
}

TEST(History, MissingFoldersAreCreatedPrivate)
{
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // Two folder levels are missing here, and both must be created with access for the owner only.
    const fs::path path = dir / "state/prnflash/history.sqlite";
    auto h = History::open(path);
    ASSERT_TRUE(h) << h.error;
    EXPECT_TRUE(fs::is_regular_file(path));
    for (const fs::path& folder : { dir / "state", dir / "state/prnflash" }) {
        struct stat info
        {
        };
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // The mask keeps the permission bits and drops the file type, which st_mode holds too.
        EXPECT_EQ(info.st_mode & 0777, 0700U) << folder;
    }
    struct stat parent
    {
    };
    ASSERT_EQ(::stat(dir.path().c_str(), &parent), 0);
    EXPECT_EQ(parent.st_mode & 0777, 0755U); // an existing folder is left as it is
}

TEST(History, WhatIsNoUsableDatabaseFailsWithATextAndIsLeftAlone)
{
    TempDir dir;
    const std::string text(4096, 'x');
    testsupport::writeFile(dir / "text.sqlite", text);
    // An ordinary file that is used below as if it were a folder, so the history path under it
    // cannot be created.
    testsupport::writeFile(dir / "file", "x");
    {
        // The block creates a valid database and closes it again before its version is changed
        // from outside.
        auto h = openHistory(dir / "newer.sqlite");
    }
    // RETURNING gives back the stored value, so one statement both makes the change and proves
    // that it reached a row.
    ASSERT_EQ(queryText(dir / "newer.sqlite", "UPDATE schema_version SET version = 99 RETURNING version"),
              "99");

    const struct
    {
        fs::path path;
        std::string says;
    } cases[] = {
        { dir / "text.sqlite", "not a database" },
        { dir / "newer.sqlite", "newer program" },
        { dir / "file/history.sqlite", "not a folder" },
        { "", "no history path" },
    };
    for (const auto& c : cases) {
        const auto h = History::open(c.path);
        ASSERT_FALSE(h) << c.path;
        EXPECT_NE(h.error.find(c.says), std::string::npos) << h.error;
        // The message must also name the folder concerned, so that a user can tell which path was
        // meant.
        EXPECT_NE(h.error.find(c.path.parent_path().string()), std::string::npos) << h.error;
    }
    // Refusing a file must not repair, convert or empty it: the text file keeps its bytes and the
    // newer database its version 99.
    EXPECT_EQ(testsupport::readFile(dir / "text.sqlite"), text);
    EXPECT_EQ(queryText(dir / "newer.sqlite", "SELECT version FROM schema_version"), "99");
}

// Kills and reaps a forked child however the test leaves.
struct ForkedChild
{
    pid_t pid = -1;
    ~ForkedChild()
    {
        // The test on the sign matters: kill with -1 would signal every process the user may
        // signal, and with 0 the test's own process group.
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// A writer that keeps one attempt open in its restart and records attempts
// one after another, reporting each finished one with a byte on `report`.
[[noreturn]] void writeUntilKilled(const fs::path& path, int report, int round)
{
    // The database is opened in the child, after the fork, because an SQLite connection must not
    // be carried over into another process.
    auto h = History::open(path);
    if (!h)
        _exit(2);
    // The round is part of the address, so each round has a held printer of its own and the parent
    // can ask for exactly that one.
    const PrinterIdentity held { "10.77.1." + std::to_string(round), "held", "" };
    const auto heldId = h->beginAttempt(held, "P", "1.0");
    if (!heldId || !h->updateStep(*heldId, Step::Restarting))
        _exit(3);
    for (int i = 0; i < 1000000; ++i) {
        // The remainder keeps the last number of the address between 0 and 249. Addresses repeat
        // after 250 attempts, but each attempt is still a row of its own.
        const auto id = h->beginAttempt({ "10.77.2." + std::to_string(i % 250), "loop", "" }, "P", "1.0");
        if (!id || !h->updateStep(*id, Step::Sending) || !h->finishAttempt(*id, Outcome::Verified, "2.0"))
            _exit(4);
        // The byte is sent only after finishAttempt succeeded, so each byte received stands for a
        // stored record. A kill between the two leaves a record without a byte, never the reverse.
        if (::write(report, "F", 1) != 1)
            _exit(5);
    }
    _exit(0);
}

TEST(History, AWriterKilledAtAnyMomentLeavesAReadableDatabase)
{
    TempDir dir;
    const fs::path path = dir / "h.sqlite";
    // The database is kept over all four rounds, so the number of reported attempts is summed up
    // as well.
    size_t finishedSoFar = 0;
    for (int round = 0; round < 4; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Declared before the fork, so a failing ASSERT further down still kills and reaps the
        // writer.
        ForkedChild child;
        child.pid = ::fork();
        ASSERT_GE(child.pid, 0);
        if (child.pid == 0) {
            ::close(fds[0]);
            // Does not return, so the child never runs the parent's checks or the cleanup of its
            // test objects.
            writeUntilKilled(path, fds[1], round);
        }
        ::close(fds[1]);

        // Let it finish a few attempts (more each round), then kill it with
        // no warning; a reader works beside the writer meanwhile.
        const size_t wanted = 3 + static_cast<size_t>(round) * 7;
        size_t finished = 0;
        char buffer[256];
        while (finished < wanted) {
            // The limit of 30 seconds turns a stuck writer into a failed test instead of one that
            // hangs.
            pollfd p { fds[0], POLLIN, 0 };
            ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the writer stopped";
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            ASSERT_GT(n, 0) << "the writer ended";
            // One read can bring several bytes, and each of them stands for one finished attempt.
            finished += static_cast<size_t>(n);
            if (finished >= 2 && round == 1) {
                auto reader = History::openReadOnly(path);
                ASSERT_TRUE(reader && *reader && (*reader)->list()) << reader.error;
            }
        }
        ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
        ASSERT_EQ(::waitpid(child.pid, nullptr, 0), child.pid);
        // The child is reaped, so its number may be given to another process. Resetting it keeps
        // the destructor from signalling that one.
        child.pid = -1;
        ssize_t n = 0;
        // Takes the bytes the writer sent before it died. The loop ends with 0 because the child
        // is gone and the parent has closed its own writing end.
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            finished += static_cast<size_t>(n);
        ::close(fds[0]);
        finishedSoFar += finished;

        // SQLite answers with the single row "ok" when it finds no damage.
        EXPECT_EQ(queryText(path, "PRAGMA integrity_check"), "ok") << round;
        auto h = openHistory(path);
        const auto before = h.list();
        ASSERT_TRUE(before) << before.error;
        // Counted before markInterrupted, which ends these attempts. Those of earlier rounds were
        // marked then, so the limit of two holds in each round.
        const auto open = std::count_if(before->begin(), before->end(),
                                        [](const Attempt& a) { return a.outcome == Outcome::InProgress; });
        EXPECT_GE(open, 1); // the held one, and maybe the one it was writing
        EXPECT_LE(open, 2);
        const auto verified = std::count_if(before->begin(), before->end(),
                                            [](const Attempt& a) { return a.outcome == Outcome::Verified; });
        EXPECT_GE(static_cast<size_t>(verified), finishedSoFar); // nothing reported as written was lost

        const auto marked = h.markInterrupted();
        ASSERT_TRUE(marked) << marked.error;
        // Must match the count taken above: each open attempt is marked once and no finished one
        // is.
        EXPECT_EQ(*marked, open);
        // The held printer has no physical address, so its network address is its key. The looping
        // attempts use other addresses and cannot hide it.
        const auto held = h.interruptedWhileRestarting("10.77.1." + std::to_string(round), "P");
        ASSERT_TRUE(held && *held) << round;
        EXPECT_EQ((*held)->step, Step::Restarting);
        const auto after = h.list();
        ASSERT_TRUE(after);
        EXPECT_TRUE(std::none_of(after->begin(), after->end(),
                                 [](const Attempt& a) { return a.outcome == Outcome::InProgress; }));
    }
}

} // namespace
