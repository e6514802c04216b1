/*
 * Checks process-level platform helpers by what a caller can observe: folder paths and modes,
 * bytes on standard error, symbols found and descriptors left open. The tests alter this process's
 * own environment and descriptor 2, so ScopedEnv puts back each variable it set, and the capture
 * helper restores standard error before it reads the result. The runtime folder test is one long
 * sequence: its later steps reuse the folder that the earlier ones found.
 */
#include "platform/System.h"

#include "PlatformTestSupport.h"
#include "TestSupport.h"
#include "platform/UniqueFd.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for the object's life.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::string& value)
        : m_name(name)
    {
        // Copied before setenv, which may invalidate the pointer from getenv. An empty m_old
        // records that the variable was unset, so the destructor removes it instead of leaving an
        // empty value.
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; callers pass string literals.
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(System, ModuleDirIsTheFolderOfTheExecutable)
{
    EXPECT_EQ(fs::path(platform::moduleDir()), fs::canonical(testsupport::binDir()));
}

TEST(System, RuntimeDirIsPerUserAndNeverAFolderOthersCouldTake)
{
    testsupport::TempDir tmp;
    const ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    // Another user holds the shared temporary name.
    const fs::path taken = tmp / ("prnflash-" + std::to_string(::geteuid()));
    // For user 1000 this is a plain file named prnflash-1000, which stays in place for the whole
    // test.
    testsupport::writeFile(taken, "");
    testsupport::TempDir home;
    const ScopedEnv homeEnv("HOME", home.path().string());
    {
        platformtest::PrivateRuntimeDir runtime;
        EXPECT_EQ(platform::userRuntimeDir(), runtime.path());
    }

    // Unusable XDG_RUNTIME_DIR values: unset, a relative path, a file, a missing folder.
    testsupport::writeFile(home / "file", "");
    const std::string prefix = (home / ".cache" / "prnflash-").string();
    std::string first;
    for (const std::string& bad :
         { std::string(), std::string("relative/dir"), (home / "file").string(), (home / "none").string() }) {
        SCOPED_TRACE(bad);
        const ScopedEnv xdg("XDG_RUNTIME_DIR", bad);
        const std::string dir = platform::userRuntimeDir();
        EXPECT_EQ(dir.rfind(prefix, 0), 0u) << dir;
        if (first.empty())
            first = dir;
        EXPECT_EQ(dir, first) << "every process of the user meets in one folder";
        // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
        struct stat st = {};
        ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // Nothing of ours was made in the shared temporary folder.
    const auto oursInTmp = [&] {
        int n = 0;
        // Adds one for each entry that neither starts with prnflash-test- nor is the file planted
        // above.
        for (const auto& e : fs::directory_iterator(tmp.path()))
            n += e.path().filename().string().rfind("prnflash-test-", 0) != 0 && e.path() != taken;
        return n;
    };
    EXPECT_EQ(oursInTmp(), 0);

    // Stays empty to the end of the test, so the remaining calls take the fallback under HOME.
    const ScopedEnv xdg("XDG_RUNTIME_DIR", "");
    // A too-open folder of ours is narrowed.
    ::chmod(first.c_str(), 0755);
    EXPECT_EQ(platform::userRuntimeDir(), first);
    struct stat st = {};
    ASSERT_EQ(::lstat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link in its place, or no home at all: no folder, and none made elsewhere.
    fs::remove_all(first);
    fs::create_directory(home / "elsewhere");
    fs::create_directory_symlink(home / "elsewhere", first);
    EXPECT_EQ(platform::userRuntimeDir(), "");
    // Still empty, so the link was not followed to create anything behind it.
    EXPECT_TRUE(fs::is_empty(home / "elsewhere"));
    {
        const ScopedEnv noHome("HOME", (home / "none").string());
        EXPECT_EQ(platform::userRuntimeDir(), "");
    }
    EXPECT_EQ(oursInTmp(), 0);
}

TEST(System, DebugOutputGoesToStandardErrorWhenAsked)
{
    testsupport::TempDir dir;
    const fs::path capture = dir / "stderr";
    const auto captureStderr = [&](const std::string& line) {
        // Text buffered earlier must go to the real standard error, not into the capture.
        std::fflush(stderr);
        const platform::UniqueFd saved(::dup(STDERR_FILENO));
        {
            const platform::UniqueFd file(
                ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            ::dup2(file.get(), STDERR_FILENO);
        }
        // Nothing flushes after this call, so the line must have reached descriptor 2 when it
        // returns.
        platform::debugOutput(line);
        ::dup2(saved.get(), STDERR_FILENO);
        return testsupport::readFile(capture);
    };
    {
        const ScopedEnv on("PRNFLASH_DEBUG_STDERR", "1");
        // The expected text is the argument plus one newline, which debugOutput adds.
        EXPECT_EQ(captureStderr("FWDL: InitInstance return: m_iDownload_Result = 0"),
                  "FWDL: InitInstance return: m_iDownload_Result = 0\n");
    }
    ::unsetenv("PRNFLASH_DEBUG_STDERR");
    EXPECT_EQ(captureStderr("only to the system log"), "");
}

TEST(System, LibraryBindsByBareNameAndReportsMissingSymbols)
{
    // Counted before the first open and again after the scope has destroyed the library, so both a
    // closed library and a failed open must leave no descriptor behind.
    const int fdsBefore = testsupport::countOpenFds();
    {
        auto libc = platform::Library::open("libc.so.6");
        ASSERT_TRUE(libc);
        EXPECT_NE(libc->symbol("getpid"), nullptr);
        EXPECT_EQ(libc->symbol("NoSuchFunctionAnywhere"), nullptr);
        EXPECT_EQ(libc->symbol(nullptr), nullptr);
    }
    EXPECT_FALSE(platform::Library::open("libprnflash-does-not-exist.so"));
    EXPECT_EQ(testsupport::countOpenFds(), fdsBefore);
}

} // namespace
