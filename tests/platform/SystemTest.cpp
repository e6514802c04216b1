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
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(System, ModuleDirIsTheFolderOfTheExecutable)
{
    EXPECT_EQ(fs::path(platform::moduleDir()), fs::canonical(testsupport::binDir()));
}

TEST(System, RuntimeDirFallsBackToAPrivateTempFolder)
{
    testsupport::TempDir tmp;
    const ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const std::string expected = tmp.path().string() + "/prnflash-" + std::to_string(::geteuid());
    {
        platformtest::PrivateRuntimeDir runtime;
        EXPECT_EQ(platform::userRuntimeDir(), runtime.path());
    }
    // Unusable XDG_RUNTIME_DIR values: a relative path, a file, a missing folder.
    testsupport::writeFile(tmp / "file", "");
    for (const std::string& bad :
         { std::string("relative/dir"), (tmp / "file").string(), (tmp / "none").string() }) {
        SCOPED_TRACE(bad);
        const ScopedEnv xdg("XDG_RUNTIME_DIR", bad);
        EXPECT_EQ(platform::userRuntimeDir(), expected);
        struct stat st = {};
        ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }

    // A too-open folder of ours is narrowed; a link in its place is not used.
    const ScopedEnv xdg("XDG_RUNTIME_DIR", "");
    ::chmod(expected.c_str(), 0755);
    EXPECT_EQ(platform::userRuntimeDir(), expected);
    struct stat st = {};
    ASSERT_EQ(::lstat(expected.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    fs::remove_all(expected);
    fs::create_directory(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", expected);
    const std::string fallback = platform::userRuntimeDir();
    EXPECT_NE(fallback, expected);
    EXPECT_EQ(fallback.rfind(expected + "-", 0), 0u) << fallback;
    ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(platform::userRuntimeDir(), fallback) << "one fallback folder per process";
    EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
}

TEST(System, DebugOutputGoesToStandardErrorWhenAsked)
{
    testsupport::TempDir dir;
    const fs::path capture = dir / "stderr";
    const auto captureStderr = [&](const std::string& line) {
        std::fflush(stderr);
        const platform::UniqueFd saved(::dup(STDERR_FILENO));
        {
            const platform::UniqueFd file(
                ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            ::dup2(file.get(), STDERR_FILENO);
        }
        platform::debugOutput(line);
        ::dup2(saved.get(), STDERR_FILENO);
        return testsupport::readFile(capture);
    };
    {
        const ScopedEnv on("PRNFLASH_DEBUG_STDERR", "1");
        EXPECT_EQ(captureStderr("FWDL: InitInstance return: m_iDownload_Result = 0"),
                  "FWDL: InitInstance return: m_iDownload_Result = 0\n");
    }
    ::unsetenv("PRNFLASH_DEBUG_STDERR");
    EXPECT_EQ(captureStderr("only to the system log"), "");
}

TEST(System, LibraryBindsByBareNameAndReportsMissingSymbols)
{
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
