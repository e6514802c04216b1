// The tools' command line: what each kind of option takes, and how --help,
// --version and a usage error end a tool.
#include "platform/CommandLine.h"

#include "TestSupport.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Kind = platform::CommandLine::Result::Kind;

// Collects what the options of one parse took, one field for each kind of option, so a test can
// compare the outcome as plain data. The parser writes straight into these fields.
struct Seen
{
    bool json = false;
    std::string package;
    std::vector<std::string> sysOids;
    std::vector<std::string> queue;
    std::vector<std::string> family; // "name=value"
    std::vector<std::string> positional;
};

// The returned line refers to the fields of s, partly through lambdas that capture it by
// reference, so s must outlive each parse made with the line. Nothing is written to s until parse
// runs.
platform::CommandLine lineFor(Seen& s)
{
    platform::CommandLine line;
    line.flag("--json", s.json)
        .value("--package", s.package, { .needs = "a folder", .nonEmpty = true })
        .value("--wait",
               [](const std::string& v) {
                   // A checking function answers with an empty string to accept, or with the whole
                   // error message. The test for emptiness is needed because find_first_not_of
                   // also gives npos for an empty string, which would then pass as a number.
                   return v.find_first_not_of("0123456789") == std::string::npos && !v.empty()
                       ? std::string()
                       : "--wait takes milliseconds";
               })
        .repeatable("--sysoid", s.sysOids)
        .values(
            "--queue", 3,
            [&s](const std::vector<std::string>& v) {
                // The three values arrive together in one vector. The words given after this
                // lambda complete the message when there are too few: two values give "--queue
                // needs a name, a URI and a model".
                s.queue = v;
                return std::string();
            },
            "a name, a URI and a model")
        .family([](std::string_view name) { return name == "state" || name == "fault"; },
                [&s](std::string_view name, const std::string& value) {
                    // The family shares one handler, so the name has to be recorded with the
                    // value. It comes without its dashes, as the predicate above expects: "--state
                    // 3" is stored as "state=3".
                    s.family.push_back(std::string(name) + "=" + value);
                    return std::string();
                })
        .positionals(s.positional);
    return line;
}

TEST(CommandLine, ReadsEachKindOfOptionAndRefusesWhatItCannotRead)
{
    struct Case
    {
        // The arguments only, without the program name in front.
        std::vector<std::string> args;
        Kind kind;
        std::string problem; // the whole message for a usage error
        std::string seen; // what was taken, summed up
    };
    // Repeating an option differs by kind: a plain value keeps the last one ("/a" then "/b" leaves
    // "/b"), while a repeatable one keeps both in order ("1.2,1.3"). Both spellings, "--package
    // /p" and "--package=/p", must give the same result.
    const Case cases[] = {
        { {}, Kind::Go, "", "" },
        { { "--json" }, Kind::Go, "", "json" },
        { { "--package", "/p" }, Kind::Go, "", "package=/p" },
        { { "--package=/p" }, Kind::Go, "", "package=/p" },
        { { "--package", "/a", "--package", "/b" }, Kind::Go, "", "package=/b" },
        // A value is the next argument, whatever it looks like.
        { { "--package", "--json" }, Kind::Go, "", "package=--json" },
        { { "--package" }, Kind::UsageError, "--package needs a folder", "" },
        { { "--package", "" }, Kind::UsageError, "--package needs a folder", "" },
        { { "--package=" }, Kind::UsageError, "--package needs a folder", "" },
        { { "--wait", "ten" }, Kind::UsageError, "--wait takes milliseconds", "" },
        { { "--wait" }, Kind::UsageError, "--wait needs a value", "" },
        { { "--bogus" }, Kind::UsageError, "unknown option \"--bogus\"", "" },
        { { "--bogus=1" }, Kind::UsageError, "unknown option \"--bogus\"", "" },
        { { "--json=yes" }, Kind::UsageError, "--json takes no value", "" },
        { { "--sysoid", "1.2", "--sysoid", "1.3" }, Kind::Go, "", "sysoid=1.2,1.3" },
        { { "--queue", "q", "ipp://x", "raw" }, Kind::Go, "", "queue=q,ipp://x,raw" },
        { { "--queue", "q", "ipp://x" }, Kind::UsageError, "--queue needs a name, a URI and a model", "" },
        { { "--state", "3", "--fault=silent" }, Kind::Go, "", "family=state=3,fault=silent" },
        { { "--state" }, Kind::UsageError, "--state needs a value", "" },
        { { "a", "-x", "--json", "--", "--package" }, Kind::Go, "", "json positional=a,-x,--package" },
        { { "--help" }, Kind::Help, "", "" },
        { { "-h", "--bogus" }, Kind::Help, "", "" },
        { { "--version", "--bogus" }, Kind::Version, "", "" },
        // Read from left to right: the first problem ends the reading.
        { { "--bogus", "--help" }, Kind::UsageError, "unknown option \"--bogus\"", "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // A new Seen and a new line for each case, because repeatable options and positionals
        // append and would carry values over into the next case.
        Seen s;
        const auto result = lineFor(s).parse(c.args);
        EXPECT_EQ(result.kind, c.kind);
        EXPECT_EQ(result.problem, c.problem);
        // After help, version or a usage error the fields are not compared, so the seen column
        // stays empty in those rows.
        if (c.kind != Kind::Go)
            continue;
        // The summary follows the fixed order of the checks below, not the order of the arguments.
        // For "a -x --json -- --package" it is "json positional=a,-x,--package", although "a" came
        // first.
        std::string seen;
        const auto add = [&seen](const std::string& part) { seen += (seen.empty() ? "" : " ") + part; };
        const auto joined = [](const std::vector<std::string>& v) {
            std::string out;
            for (const std::string& x : v)
                out += (out.empty() ? "" : ",") + x;
            return out;
        };
        if (!s.package.empty())
            add("package=" + s.package);
        if (!s.sysOids.empty())
            add("sysoid=" + joined(s.sysOids));
        if (!s.queue.empty())
            add("queue=" + joined(s.queue));
        if (!s.family.empty())
            add("family=" + joined(s.family));
        if (s.json)
            add("json");
        if (!s.positional.empty())
            add("positional=" + joined(s.positional));
        EXPECT_EQ(seen, c.seen);
    }
}

// A tool without positional arguments refuses one, "--" too; with a command
// after "--", every later argument is the command's.
TEST(CommandLine, PositionalsAndTheCommandAfterTheEnd)
{
    platform::CommandLine bare;
    bool json = false;
    // No positionals or rest target is set here, which is what makes the two parses below fail.
    bare.flag("--json", json);
    EXPECT_EQ(bare.parse({ "stray" }).problem, "unexpected argument \"stray\"");
    EXPECT_EQ(bare.parse({ "--" }).problem, "unexpected argument \"--\"");

    std::vector<std::string> command;
    platform::CommandLine runner;
    runner.flag("--json", json).rest(command);
    // The first "--json" is the runner's own and the first "--" ends its options and is dropped.
    // From "prog" on nothing is interpreted, so the second "--json" and the second "--" reach the
    // command unchanged.
    const auto r = runner.parse({ "--json", "--", "prog", "--json", "--", "x" });
    EXPECT_EQ(r.kind, Kind::Go);
    EXPECT_EQ(command, (std::vector<std::string> { "prog", "--json", "--", "x" }));
}

// What a tool writes, and where, for --help, --version and a usage error.
TEST(CommandLine, HelpVersionAndUsageErrorsAsTheToolSays)
{
    // In order: the name, the version, the full help, the short usage shown after an error, and
    // the exit status for a usage error. The status 7 comes back in the last case below.
    const platform::ToolText tool { "prntool", "1.2.3", "usage: prntool [--json]\nMore.\n",
                                    "usage: prntool [--json]\n", 7 };
    platform::CommandLine line;
    bool json = false;
    line.flag("--json", json);

    struct Case
    {
        std::vector<std::string> args;
        // Empty means that run found nothing to end the tool for and the caller goes on; otherwise
        // it is the status to exit with.
        std::optional<int> exit;
        std::string out, err;
    };
    const Case cases[] = {
        { { "--json" }, std::nullopt, "", "" },
        { { "--help" }, 0, "usage: prntool [--json]\nMore.\n", "" },
        { { "--version" }, 0, "prntool 1.2.3\n", "" },
        { { "--jsn" }, 7, "", "prntool: unknown option \"--jsn\"\nusage: prntool [--json]\n" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        testsupport::TempDir dir;
        std::optional<int> exit;
        {
            // Both streams into files for the call.
            std::fflush(stdout);
            // Text still buffered from earlier output would otherwise be written after the switch
            // and end up in the captured files.
            std::fflush(stderr);
            // Copies of the real streams, needed to put descriptors 1 and 2 back after the call;
            // without them the test's own report would be lost.
            const int savedOut = ::dup(STDOUT_FILENO);
            const int savedErr = ::dup(STDERR_FILENO);
            std::FILE* out = std::fopen((dir / "out").c_str(), "w");
            std::FILE* err = std::fopen((dir / "err").c_str(), "w");
            // Checked before the first dup2, so a failed open leaves the test with its streams
            // still in place.
            ASSERT_TRUE(out && err);
            ::dup2(::fileno(out), STDOUT_FILENO);
            ::dup2(::fileno(err), STDERR_FILENO);
            exit = line.run(c.args, tool);
            // Must come before the streams are restored: buffered output goes wherever the
            // descriptor points at the moment of the flush.
            std::fflush(stdout);
            std::fflush(stderr);
            ::dup2(savedOut, STDOUT_FILENO);
            ::dup2(savedErr, STDERR_FILENO);
            ::close(savedOut);
            ::close(savedErr);
            std::fclose(out);
            std::fclose(err);
        }
        // Compared only after the streams are back, so that a failure message reaches the real
        // output and not the captured file.
        EXPECT_EQ(exit, c.exit);
        EXPECT_EQ(testsupport::readFile(dir / "out"), c.out);
        EXPECT_EQ(testsupport::readFile(dir / "err"), c.err);
    }
}

} // namespace
