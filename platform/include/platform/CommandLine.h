// The command line of a tool: flags, options with one or more values,
// repeatable ones, positional arguments, --help, --version and usage errors.
// Standard library only, so every program can link it.
//
// An option is an argument of the form --name (its value the next argument,
// or --name=value); "-h" is --help. A lone "--" ends the options where the
// tool takes positional arguments or a command after it. Options are read
// from left to right: --help and --version act where they stand, the first
// problem ends the reading.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What a tool says about itself.
struct ToolText
{
    std::string name; // starts every message line
    std::string version; // --version prints "<name> <version>"
    std::string help; // --help prints it as it is, on stdout
    std::string hint; // follows the line of a usage error on stderr
    int usageExit = 2; // the exit code of a usage error
};

// "<name>: <problem>" and the hint on stderr; returns the usage exit code.
int usageError(const ToolText& tool, std::string_view problem);
// The help, or "<name> <version>", on stdout; return 0.
int printHelp(const ToolText& tool);
int printVersion(const ToolText& tool);

// What an option's value must be.
struct OptionValueRule
{
    // Completes "--name needs ..." when the value is missing (and, with
    // nonEmpty, when it is empty).
    std::string needs = "a value";
    bool nonEmpty = false;
};

class CommandLine
{
public:
    // Takes a value; returns the problem with it, empty when it was taken.
    using Take = std::function<std::string(const std::string& value)>;
    using TakeMany = std::function<std::string(const std::vector<std::string>& values)>;
    using TakeNamed = std::function<std::string(std::string_view name, const std::string& value)>;

    using ValueRule = OptionValueRule;

    // --name, taking no value. The callback may refuse it with a problem.
    CommandLine& flag(std::string name, bool& on);
    CommandLine& flag(std::string name, std::function<std::string()> on);
    // --name VALUE or --name=VALUE; given again, the last one counts.
    CommandLine& value(std::string name, std::string& out, ValueRule rule = {});
    CommandLine& value(std::string name, Take take, ValueRule rule = {});
    // --name VALUE, each one kept in order.
    CommandLine& repeatable(std::string name, std::vector<std::string>& out, ValueRule rule = {});
    // --name V1 ... Vcount: several values, never written with '='.
    CommandLine& values(std::string name, int count, TakeMany take, std::string needs);
    // Options the tool looks up by name (without the dashes) when it meets
    // them, each with one value: a large or open-ended set.
    CommandLine& family(std::function<bool(std::string_view name)> known, TakeNamed take);
    // Arguments that are not options, in order. Without, each one is a usage error.
    CommandLine& positionals(std::vector<std::string>& out);
    CommandLine& positionals(Take take);
    // Every argument after "--", options or not (a command to run).
    CommandLine& rest(std::vector<std::string>& out);

    struct Result
    {
        enum class Kind { Go, Help, Version, UsageError };
        Kind kind = Kind::Go;
        std::string problem; // for UsageError
    };
    // Reads the arguments (the program's name not among them).
    Result parse(const std::vector<std::string>& args) const;

    // parse, then --help, --version and usage errors written as `tool` says:
    // nullopt to go on, else the exit code to end with.
    std::optional<int> run(const std::vector<std::string>& args, const ToolText& tool) const;
    std::optional<int> run(int argc, char** argv, const ToolText& tool) const;

private:
    enum class Kind { Flag, Value, Values };
    struct Option
    {
        std::string name;
        Kind kind = Kind::Flag;
        std::function<std::string()> onFlag;
        Take take;
        TakeMany takeMany;
        int count = 1;
        ValueRule rule;
    };
    Option& add(std::string name, Kind kind);
    const Option* find(std::string_view name) const;

    std::vector<Option> m_options;
    std::function<bool(std::string_view)> m_familyKnown;
    TakeNamed m_familyTake;
    Take m_positional;
    std::vector<std::string>* m_rest = nullptr;
};

} // namespace platform
