/*
 * Tests locks known by name across processes, each backed by a file whose name lockFileName
 * derives. An acquire reports Acquired, AlreadyHeld or Failed and hands over an object that holds
 * the lock until it is destroyed. The tests go from one process to forked children, then to shared
 * folders and planted files, and last to the machine-wide lock inside a private mount namespace.
 * Pipes and exit statuses carry the order of events and the results between processes, since a
 * check that fails in a child is not seen by the parent.
 */
#include "platform/NamedLock.h"

#include "PlatformTestSupport.h"
#include "TestSupport.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::NamedLock;
using Clock = std::chrono::steady_clock;

namespace {

// Locks of this scope live in "locks" under the runtime folder, which the fixture makes private to
// each test.
constexpr auto kUser = NamedLock::Scope::User;

// Rounded down to whole milliseconds, so a wait of 100 is checked against 90.
long long msSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class NamedLockTest : public ::testing::Test
{
protected:
    platformtest::PrivateRuntimeDir m_runtime;
};

TEST(LockFileName, SafeBoundedAndDistinct)
{
    // Groups that a simple scheme would merge: "a/b", "a\b" and "a_b" become one if separators
    // turn into underscores, and the long names differ only beyond the 200 bytes a file name may
    // have. "." and ".." would name folders if used as they are.
    const std::string names[] = {
        "XX_FWDL_04B8_0005",
        "Global\\QMC-Port-USB001",
        "Global/QMC-Port-USB001",
        "Global%5CQMC-Port-USB001", // the escaped form of a name is itself a distinct name
        "a/b",
        "a\\b",
        "a_b",
        ".",
        "..",
        ".hidden",
        "",
        "%",
        "~",
        "with space",
        "Caf\xC3\xA9",
        std::string(1000, 'x'),
        std::string(1000, 'x') + "y",
        std::string(999, 'x') + "/",
        std::string(400, '/'),
    };
    // Gathers the file names so far; insert reports false when a name is already there, which
    // means two locks would share one file.
    std::set<std::string> seen;
    for (const auto& n : names) {
        const std::string f = platform::lockFileName(n);
        SCOPED_TRACE(n.substr(0, 40));
        EXPECT_FALSE(f.empty());
        // Stays well under the 255 bytes that Linux file systems usually allow for a name.
        EXPECT_LE(f.size(), 200u);
        EXPECT_EQ(f.find('/'), std::string::npos);
        // Rules out "." and ".." as results, and hidden files as well.
        EXPECT_NE(f.front(), '.');
        EXPECT_EQ(platform::lockFileName(n), f) << "not stable";
        EXPECT_TRUE(seen.insert(f).second) << "collides: " << f;
    }
    // Plain names stay readable.
    EXPECT_EQ(platform::lockFileName("XX_FWDL_04B8_0005"), "XX_FWDL_04B8_0005");
}

TEST_F(NamedLockTest, SecondAcquireInSameProcessSeesItHeldUntilReleased)
{
    // Taken before the first lock and compared after the last is released. The refused attempt in
    // between must also close whatever it opened.
    const int fdsBefore = testsupport::countOpenFds();
    std::unique_ptr<NamedLock> first;
    ASSERT_EQ(NamedLock::tryAcquire("XX_FWDL_04B8_0005", kUser, first), NamedLock::Result::Acquired);
    ASSERT_TRUE(first);
    EXPECT_EQ(fs::path(first->path()).parent_path(), fs::path(m_runtime.path()) / "locks");
    EXPECT_TRUE(fs::exists(first->path()));

    // A refusal is expected even inside one process. A flock lock belongs to the open file and not
    // to the process, so a second open of the same file conflicts with the first.
    std::unique_ptr<NamedLock> second;
    EXPECT_EQ(NamedLock::tryAcquire("XX_FWDL_04B8_0005", kUser, second), NamedLock::Result::AlreadyHeld);
    EXPECT_FALSE(second);
    // Another name is another lock.
    std::unique_ptr<NamedLock> other;
    EXPECT_EQ(NamedLock::tryAcquire("XX_FWDL_04B8_0006", kUser, other), NamedLock::Result::Acquired);

    // Copied out first, because reset destroys the object that holds the path.
    const std::string path = first->path();
    first.reset();
    EXPECT_FALSE(fs::exists(path)) << "lock file left behind";
    EXPECT_EQ(NamedLock::tryAcquire("XX_FWDL_04B8_0005", kUser, second), NamedLock::Result::Acquired);
    second.reset();
    other.reset();
    EXPECT_EQ(testsupport::countOpenFds(), fdsBefore);
}

TEST_F(NamedLockTest, NamesWithSeparatorsAreSeparateFilesInTheLockFolder)
{
    // Both separators get a file of their own directly in the lock folder; a slash must not be
    // read as a subfolder "QM".
    std::unique_ptr<NamedLock> slash;
    std::unique_ptr<NamedLock> backslash;
    ASSERT_EQ(NamedLock::tryAcquire("QM/Port", kUser, slash), NamedLock::Result::Acquired);
    ASSERT_EQ(NamedLock::tryAcquire("QM\\Port", kUser, backslash), NamedLock::Result::Acquired);
    EXPECT_NE(slash->path(), backslash->path());
    for (const auto* l : { slash.get(), backslash.get() })
        EXPECT_EQ(fs::path(l->path()).parent_path(), fs::path(m_runtime.path()) / "locks");
    std::unique_ptr<NamedLock> again;
    // The escaped name still excludes a second holder, so escaping gives the same file each time.
    EXPECT_EQ(NamedLock::tryAcquire("QM/Port", kUser, again), NamedLock::Result::AlreadyHeld);
}

TEST_F(NamedLockTest, OtherProcessSeesItHeldAndGetsItWhenTheHolderDies)
{
    std::unique_ptr<NamedLock> mine;
    ASSERT_EQ(NamedLock::tryAcquire("XX_FWDL_1234_ABCD", kUser, mine), NamedLock::Result::Acquired);
    {
        // The child reports the result as its exit status, hence the casts to int on both sides.
        platformtest::Forked child([] {
            std::unique_ptr<NamedLock> l;
            return static_cast<int>(NamedLock::tryAcquire("XX_FWDL_1234_ABCD", kUser, l));
        });
        EXPECT_EQ(child.wait(), static_cast<int>(NamedLock::Result::AlreadyHeld));
    }
    // Released here so that the next child can become the holder.
    mine.reset();

    // A holder that is killed never runs its destructor: the kernel releases the
    // lock, and the file it leaves behind does not get in the way.
    platformtest::Pipe ready;
    // Nothing is ever sent through this pipe, so the child stays blocked in receive, holding the
    // lock, until it is killed.
    platformtest::Pipe never;
    platformtest::Forked holder([&] {
        std::unique_ptr<NamedLock> l;
        const bool ok = NamedLock::tryAcquire("XX_FWDL_1234_ABCD", kUser, l) == NamedLock::Result::Acquired;
        // Tells the parent that the attempt is over: 'A' for acquired, 'F' for not. Without this
        // signal the parent could try first and take the lock itself.
        ready.send(ok ? 'A' : 'F');
        never.receive();
        return 0;
    });
    ASSERT_EQ(ready.receive(), 'A');
    EXPECT_EQ(NamedLock::tryAcquire("XX_FWDL_1234_ABCD", kUser, mine), NamedLock::Result::AlreadyHeld);
    holder.kill(SIGKILL);
    // A death by signal is reported as 128 plus its number, here 137. Waiting also makes sure the
    // process is gone, and its lock with it, before the next attempt.
    EXPECT_EQ(holder.wait(), 128 + SIGKILL);
    EXPECT_EQ(NamedLock::tryAcquire("XX_FWDL_1234_ABCD", kUser, mine), NamedLock::Result::Acquired);
}

TEST_F(NamedLockTest, AcquireWaitsForTheReleaseWithinItsTimeOut)
{
    platformtest::Pipe ready;
    platformtest::Pipe release;
    platformtest::Forked holder([&] {
        std::unique_ptr<NamedLock> l;
        const bool ok
            = NamedLock::tryAcquire("Global\\QMC-Port-USB001", kUser, l) == NamedLock::Result::Acquired;
        ready.send(ok ? 'A' : 'F');
        release.receive();
        // Let go while the second acquire is waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Returning destroys l and so releases the lock, in the ordinary way this time.
        return 0;
    });
    ASSERT_EQ(ready.receive(), 'A');

    std::unique_ptr<NamedLock> l;
    auto start = Clock::now();
    // The holder is still waiting on its pipe and cannot let go, so this has to run into its
    // time-out, and l has to stay empty.
    EXPECT_EQ(NamedLock::acquire("Global\\QMC-Port-USB001", kUser, 100, l), NamedLock::Result::AlreadyHeld);
    EXPECT_GE(msSince(start), 90);
    EXPECT_LT(msSince(start), 2000);
    EXPECT_FALSE(l);

    // From here the holder sleeps another 300 ms, so the acquire below starts while the lock is
    // still taken.
    release.send('R');
    start = Clock::now();
    EXPECT_EQ(NamedLock::acquire("Global\\QMC-Port-USB001", kUser, 10000, l), NamedLock::Result::Acquired);
    EXPECT_TRUE(l);
    // Below the time-out of 10000 by a clear margin: the acquire ended because of the release and
    // not because its time ran out.
    EXPECT_LT(msSince(start), 8000);
    EXPECT_EQ(holder.wait(), 0);
}

TEST_F(NamedLockTest, GlobalScopeUsesASharedFolderAndAFileAllCanOpen)
{
    // This folder is shared by the whole machine, so the process id keeps the name apart from
    // those of other test runs.
    const std::string name = "Global\\QMC-Port-test-" + std::to_string(::getpid());
    std::unique_ptr<NamedLock> l;
    ASSERT_EQ(NamedLock::tryAcquire(name, NamedLock::Scope::Global, l), NamedLock::Result::Acquired);
    const fs::path folder = fs::path(l->path()).parent_path();
    // Either shared place is accepted; which one is used depends on the machine.
    EXPECT_TRUE(folder == "/run/lock/prnflash" || folder.filename() == "prnflash-locks") << folder;
    EXPECT_EQ(fs::path(l->path()).filename(), platform::lockFileName(name));
    struct stat st = {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    // The mask keeps the sticky bit in view. 01777 lets every user create files there, while only
    // a file's owner, the folder's owner or root may remove one.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(::lstat(l->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable by all (all flock needs), writable by its maker only";

    std::unique_ptr<NamedLock> user;
    // The same name in user scope is a different file in a different folder, so the held global
    // lock does not block it.
    EXPECT_EQ(NamedLock::tryAcquire(name, kUser, user), NamedLock::Result::Acquired) << "scopes are separate";
    std::unique_ptr<NamedLock> again;
    EXPECT_EQ(NamedLock::tryAcquire(name, NamedLock::Scope::Global, again), NamedLock::Result::AlreadyHeld);
    const std::string path = l->path();
    l.reset();
    EXPECT_FALSE(fs::exists(path));
}

// A caller may keep its shared locks in a folder of its own: made 1777 like the
// system's, checked the same way, and one lock there excludes other processes.
TEST_F(NamedLockTest, GlobalLockInAFolderOfTheCallersChoosing)
{
    testsupport::TempDir base;
    // Not created here: the acquire has to make the folder itself.
    const std::string folder = (base / "shared-locks").string();
    std::unique_ptr<NamedLock> l;
    ASSERT_EQ(NamedLock::tryAcquireGlobal("Global\\QMC-Port-usb://Q/K?serial=1", folder, l),
              NamedLock::Result::Acquired);
    EXPECT_EQ(fs::path(l->path()).parent_path(), fs::path(folder));
    struct stat st = {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    // A plain mkdir under the usual umask of 022 would leave 1755 and keep other users from
    // creating locks, so the exact mode matters.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    {
        platformtest::Forked child([&] {
            std::unique_ptr<NamedLock> other;
            return static_cast<int>(
                NamedLock::tryAcquireGlobal("Global\\QMC-Port-usb://Q/K?serial=1", folder, other));
        });
        EXPECT_EQ(child.wait(), static_cast<int>(NamedLock::Result::AlreadyHeld));
    }
    // The system's folder is another place: the same name is free there.
    std::unique_ptr<NamedLock> system;
    // An empty folder argument selects the system's own place.
    EXPECT_EQ(NamedLock::tryAcquireGlobal("Global\\QMC-Port-usb://Q/K?serial=1", {}, system),
              NamedLock::Result::Acquired);
    EXPECT_NE(fs::path(system->path()).parent_path(), fs::path(folder));
    // l has to let go first; otherwise the acquire below would find its own earlier lock and
    // answer AlreadyHeld.
    l.reset();
    EXPECT_EQ(NamedLock::tryAcquireGlobal("Global\\QMC-Port-usb://Q/K?serial=1", folder, l),
              NamedLock::Result::Acquired);

    // A link or a plain file in the folder's place is refused, not followed.
    const fs::path link = base / "link";
    // The folder behind the link has just served for a lock, so the link alone is the reason for
    // the refusal.
    fs::create_directory_symlink(folder, link);
    std::unique_ptr<NamedLock> viaLink;
    EXPECT_EQ(NamedLock::tryAcquireGlobal("x", link.string(), viaLink), NamedLock::Result::Failed);
    testsupport::writeFile(base / "file", "");
    EXPECT_EQ(NamedLock::tryAcquireGlobal("x", (base / "file").string(), viaLink), NamedLock::Result::Failed);
}

// Whatever someone planted under the lock's name, nothing is followed or hung on.
TEST_F(NamedLockTest, PlantedFilesMakeItFailInsteadOfFollowingOrHanging)
{
    const fs::path locks = fs::path(m_runtime.path()) / "locks";
    // Made by hand, before any acquire, so that the planted entries are already in it. The mode is
    // set separately because create_directory is subject to the umask.
    fs::create_directory(locks);
    ::chmod(locks.c_str(), 0700);
    const fs::path target = fs::path(m_runtime.path()) / "target";
    // The content shows whether the symlink was followed: an open that truncates, or a write,
    // would change "keep".
    testsupport::writeFile(target, "keep");
    // Opening a FIFO for reading normally blocks until a writer appears, so a careless open would
    // hang here; the time limit in the loop checks for that.
    ASSERT_EQ(::mkfifo((locks / "fifo").c_str(), 0600), 0);
    fs::create_symlink(target, locks / "symlink");
    fs::create_directory(locks / "folder");

    // This relies on plain names being used unchanged as file names, so that each acquire lands on
    // the entry planted for it.
    for (const char* name : { "fifo", "symlink", "folder" }) {
        SCOPED_TRACE(name);
        std::unique_ptr<NamedLock> l;
        const auto start = Clock::now();
        EXPECT_EQ(NamedLock::tryAcquire(name, kUser, l), NamedLock::Result::Failed);
        EXPECT_LT(msSince(start), 2000);
    }
    EXPECT_EQ(testsupport::readFile(target), "keep");

    // The lock folder itself replaced by a link to a folder of someone's choosing.
    fs::remove_all(locks);
    // The link leads to a folder of the same user, so it is refused for being a link and not for
    // its owner.
    fs::create_directory_symlink(m_runtime.path(), locks);
    std::unique_ptr<NamedLock> l;
    EXPECT_EQ(NamedLock::tryAcquire("XX", kUser, l), NamedLock::Result::Failed);
}

// The machine-wide lock, in a mount namespace of the test's own whose
// /run/lock is an empty tmpfs (read-only for the fallback). Each check is a
// numbered step; the child's exit status is the first that failed (0: all
// held, 77: no mount namespace here).
int inPrivateRunLock(bool readOnly, const std::function<int()>& body)
{
    // The namespace belongs to the child and vanishes with it; the test process keeps its own view
    // of /run/lock.
    platformtest::Forked child([&] {
        // The read-only form is still an empty folder, but nothing can be created in it, which
        // forces the fallback.
        const char* options = readOnly ? "mode=1777,size=64k,ro" : "mode=1777,size=1m";
        // The order matters: all mounts are made private first, because on a shared mount the new
        // tmpfs would also appear outside the namespace. unshare and mount need privileges, and a
        // refusal becomes 77.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("locks", "/run/lock", "tmpfs", 0, options) != 0)
            return 77;
        return body();
    });
    return child.wait();
}

// Another session's process: another runtime folder (none when empty), and a
// home that does not exist.
int fromAnotherSession(const std::string& runtime, const std::function<int()>& body)
{
    // The environment is changed only in the forked child, so the caller keeps its own session
    // settings. Whatever body returns comes back as the exit status.
    platformtest::Forked child([&] {
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("HOME", (runtime + "/no-home").c_str(), 1);
        return body();
    });
    return child.wait();
}

TEST_F(NamedLockTest, MachineWideLockHoldsAcrossSessionsAndUsers)
{
    testsupport::TempDir other;
    ::chmod(other.path().c_str(), 0700);
    const int failed = inPrivateRunLock(false, [&] {
        std::unique_ptr<NamedLock> mine;
        // Starts with the wrong answer, so false afterwards must have been set by the call.
        bool perUser = true;
        if (NamedLock::tryAcquireMachineWide("XX_FWDL_1209_5100", mine, perUser)
                != NamedLock::Result::Acquired
            || perUser)
            return 1;
        if (mine->path() != "/run/lock/prnflash/XX_FWDL_1209_5100")
            return 2;
        struct stat st = {};
        if (::lstat("/run/lock/prnflash", &st) != 0 || (st.st_mode & 07777) != 01777)
            return 3;
        // The lambda returns a bool, so here 1 means success, unlike the numbered steps around it,
        // where 0 does.
        const int seen = fromAnotherSession(other.path().string(), [] {
            std::unique_ptr<NamedLock> l;
            bool theirs = true;
            return NamedLock::tryAcquireMachineWide("XX_FWDL_1209_5100", l, theirs)
                == NamedLock::Result::AlreadyHeld
                && !theirs;
        });
        if (seen != 1)
            return 4;
        // A name never leaves the folder.
        std::unique_ptr<NamedLock> dotted;
        // The name is accepted, but its separators are escaped, so the file still lies directly in
        // the shared folder and not under /tmp.
        if (NamedLock::tryAcquireMachineWide("../../tmp/x", dotted, perUser) != NamedLock::Result::Acquired
            || fs::path(dotted->path()).parent_path() != "/run/lock/prnflash")
            return 5;
        // Another user opens the file its maker left to read, and sees it held.
        platformtest::Forked nobody([] {
            // Groups go first, then the group id, then the user id, because once the user id is
            // dropped the process may no longer change the others.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0
                || ::setresuid(65534, 65534, 65534) != 0)
                return 77;
            std::unique_ptr<NamedLock> l;
            bool theirs = true;
            return NamedLock::tryAcquireMachineWide("XX_FWDL_1209_5100", l, theirs)
                    == NamedLock::Result::AlreadyHeld
                ? 0
                : 1;
        });
        const int asNobody = nobody.wait();
        // 77 means only that the child could not change its user; that skips this one step and not
        // the whole test.
        if (asNobody != 0 && asNobody != 77)
            return 6;
        // Released with its holder.
        mine.reset();
        // Again the child answers 1 for success, which is turned into 0, or into 7 for this step.
        return fromAnotherSession(other.path().string(),
                                  [] {
                                      std::unique_ptr<NamedLock> l;
                                      bool theirs = true;
                                      return NamedLock::tryAcquireMachineWide("XX_FWDL_1209_5100", l, theirs)
                                          == NamedLock::Result::Acquired;
                                  })
                == 1
            ? 0
            : 7;
    });
    // Tested before the comparison with 0, so a machine that does not allow the mounts skips the
    // test and does not fail it.
    if (failed == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(failed, 0);
}

TEST_F(NamedLockTest, MachineWideLockFallsBackPerUserOnlyWithoutTheFolder)
{
    // No /run/lock/prnflash, and none can be made: the user's runtime folder,
    // and the caller is told.
    const std::string runtime = m_runtime.path();
    const int failed = inPrivateRunLock(true, [&] {
        std::unique_ptr<NamedLock> l;
        // Starts false, the opposite of the test above, because here the call has to set it to
        // true.
        bool perUser = false;
        if (NamedLock::tryAcquireMachineWide("XX_FWDL_1209_5100", l, perUser) != NamedLock::Result::Acquired
            || !perUser)
            return 1;
        // The fallback is the same folder that locks of user scope use, under the runtime folder
        // inherited from the fixture.
        if (fs::path(l->path()).parent_path() != fs::path(runtime) / "locks")
            return 2;
        // Nor a runtime folder: no lock at all, rather than one nobody else sees.
        return fromAnotherSession("",
                                  [] {
                                      std::unique_ptr<NamedLock> none;
                                      bool theirs = false;
                                      return NamedLock::tryAcquireMachineWide("XX_FWDL_1209_5100", none,
                                                                              theirs)
                                          == NamedLock::Result::Failed
                                          && theirs;
                                  })
                == 1
            ? 0
            : 3;
    });
    if (failed == 77)
        GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(failed, 0);

    // A folder in the way that is not a shared one is a failure, never a
    // reason to take a lock another user would not see.
    EXPECT_EQ(inPrivateRunLock(false,
                               [&] {
                                   // The link leads to a folder where a lock could well be made,
                                   // so only the check of the folder itself can refuse it.
                                   if (::symlink(runtime.c_str(), "/run/lock/prnflash") != 0)
                                       return 1;
                                   std::unique_ptr<NamedLock> l;
                                   // Starts true, so the false required below shows that no
                                   // per-user fallback was chosen.
                                   bool perUser = true;
                                   return NamedLock::tryAcquireMachineWide("XX_FWDL_1209_5100", l, perUser)
                                               == NamedLock::Result::Failed
                                           && !perUser
                                       ? 0
                                       : 2;
                               }),
              0);
}

} // namespace
