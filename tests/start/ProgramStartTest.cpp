// Where prnflash and prnfleet find the firmware package, and which family
// lock they take, whatever way the folder is written.
#include "start/ProgramStart.h"

#include "TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Both tests rest on these values: VID and PID make up the expected lock name XX_FWDL_04F9_00A1,
// and ModelName is the K480 compared below. A change here needs the same change in those
// expectations.
constexpr const char* kConfig = "[General]\nEncoding=0\nModelName=K480\nVID=04F9\nPID=00A1\nFwCount=1\n"
                                "[Fw0]\nFileName=main.bin\nVersion=01.00.00\n";

// Each way of writing one folder: the same folder, prnflash.cfg and settings.
TEST(ProgramStart, EveryFormOfAFolderIsThatFolder)
{
    testsupport::TempDir tmp;
    fs::create_directories(tmp / "fw" / "k480");
    testsupport::writeFile(tmp / "fw" / "k480" / "prnflash.cfg", kConfig);
    const std::string dir = (tmp / "fw" / "k480").string();
    // fs::relative works from the current folder, so this form holds only while the working folder
    // stays the same until the loop has ended.
    const std::string relative = fs::relative(tmp / "fw" / "k480").string();
    const std::string forms[] = {
        dir,         dir + "/",
        dir + "//",  dir + "/.",
        dir + "/./", tmp.path().string() + "//fw/../fw/k480/",
        relative,    "./" + relative + "/",
    };
    for (const std::string& form : forms) {
        SCOPED_TRACE(form);
        AppSettings settings;
        start::locatePackage(settings, QString::fromStdString(form));
        EXPECT_EQ(settings.m_szModuleDir.toStdString(), dir);
        EXPECT_EQ(settings.m_szConfigPath.toStdString(), dir + "/prnflash.cfg");
        EXPECT_EQ(settings.m_szModelName, QStringLiteral("K480"));
        EXPECT_EQ(FamilyInstanceName(settings), QStringLiteral("XX_FWDL_04F9_00A1"));
        // main.bin is named in kConfig but not created here, so the empty answer is expected from
        // a folder that holds prnflash.cfg alone.
        EXPECT_TRUE(start::missingPackage(settings).isEmpty())
            << start::missingPackage(settings).toStdString();
    }
    // The root: no doubled '/' in any file's name.
    for (const char* root : { "/", "//", "/." }) {
        SCOPED_TRACE(root);
        AppSettings settings;
        start::locatePackage(settings, QString::fromLatin1(root));
        // The root is kept as an empty string, so that adding "/prnflash.cfg" gives one slash;
        // packageFolder is expected to give "/" all the same.
        EXPECT_EQ(settings.m_szModuleDir, QString());
        EXPECT_EQ(settings.m_szConfigPath, QStringLiteral("/prnflash.cfg"));
        EXPECT_EQ(start::packageFolder(QString::fromLatin1(root)), QStringLiteral("/"));
    }
}

// Both programs name the same prnflash.cfg when it is missing, and meet at the
// same family lock, whatever way the folder is written.
TEST(ProgramStart, BothProgramsNameOneFileAndTakeOneLock)
{
    PRNFLASH_REQUIRE_ISOLATION();
    const std::string bin = testsupport::binDir();
    testsupport::TempDir tmp;
    // The folder itself exists, so what the programs miss is prnflash.cfg and not the folder.
    const std::string empty = (tmp / "empty").string();
    fs::create_directories(empty);
    const std::string pkg = (tmp / "pkg").string();
    fs::create_directories(pkg);
    testsupport::writeFile(tmp / "pkg" / "prnflash.cfg", kConfig);
    testsupport::writeFile(tmp / "pkg" / "main.bin", std::string(64, 'x'));

    struct Program
    {
        std::vector<std::string> args; // PACKAGE stands for the folder
        int missing; // exit code without a package
        int locked; // exit code while the family's lock is held
        std::string name;
    };
    const Program programs[] = {
        { { bin + "/prnfleet", "--package", "PACKAGE", "127.0.0.1", "--history",
            (tmp / "h.sqlite").string() },
          3,
          4,
          "prnfleet" },
        { { bin + "/prnflash", "--package", "PACKAGE", "/n", "127.0.0.1" }, 253, 251, "prnflash" },
    };
    // Works on a copy of the arguments, so that the table keeps its PACKAGE marks for the next
    // folder. A run past 30 s gives status -1, which matches none of the expected exit codes.
    const auto run = [](const Program& p, const std::string& folder) {
        std::vector<std::string> argv = p.args;
        for (std::string& a : argv)
            if (a == "PACKAGE")
                a = folder;
        return testsupport::runProgram(argv, 30s);
    };
    // The last form leaves the folder and comes back by name: /tmp/t/empty/../empty/ is
    // /tmp/t/empty again. The error text must show the plain path whichever suffix was given.
    const std::string suffixes[] = { "", "/", "//./", "/../" + fs::path(empty).filename().string() + "/" };

    for (const Program& p : programs) {
        for (const std::string& suffix : suffixes) {
            SCOPED_TRACE(p.name + " " + empty + suffix);
            const auto r = run(p, empty + suffix);
            EXPECT_EQ(r.status, p.missing) << r.err;
            EXPECT_NE(r.err.find(p.name + ": no firmware package: " + empty + "/prnflash.cfg not found"),
                      std::string::npos)
                << r.err;
        }
    }

    AppSettings settings;
    start::locatePackage(settings, QString::fromStdString(pkg));
    // The test process holds the family lock through this pointer while the programs run, so it
    // must outlive the loop; without the lock they would go on to the update instead of ending
    // with the locked code.
    std::unique_ptr<platform::NamedLock> held;
    ASSERT_EQ(start::takeInstanceLock("test", settings, held), platform::NamedLock::Result::Acquired);
    for (const Program& p : programs) {
        for (const std::string& suffix : suffixes) {
            // This suffix names the empty folder: pkg/../empty/ would end with the exit code for a
            // missing package and never reach the lock.
            if (suffix.find("..") != std::string::npos)
                continue;
            SCOPED_TRACE(p.name + " " + pkg + suffix);
            const auto r = run(p, pkg + suffix);
            EXPECT_EQ(r.status, p.locked) << r.err;
            EXPECT_NE(
                r.err.find(p.name + ": another update of this printer family (XX_FWDL_04F9_00A1) is running"),
                std::string::npos)
                << r.err;
        }
    }
}

} // namespace
