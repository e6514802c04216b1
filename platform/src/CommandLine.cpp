/*
 * Parses a tool's arguments against options registered beforehand and turns the outcome into
 * output and an exit code. The chainable registration calls store callbacks; those that write to a
 * caller's variable hold a reference, so the variable must still exist when parse() runs. parse()
 * walks the arguments once, left to right, and calls the callbacks as it goes. A callback reports
 * a problem by returning a non-empty string, which ends the walk, but values stored before that
 * stay stored. run() wraps parse() and returns an exit code, or nothing when the program should
 * carry on.
 */
#include "platform/CommandLine.h"

#include <cstdio>
#include <utility>

namespace platform {

namespace {

// Adds no newline: the hint and help texts must bring their own.
void write(std::FILE* to, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), to);
}

// "-h" is the one short form. "-", "-x" and a bare "--" are no options, so parse() handles them as
// positionals unless "--" has its special meaning there.
bool isOption(std::string_view arg)
{
    return arg == "-h" || (arg.size() > 2 && arg.starts_with("--"));
}

std::string quoted(std::string_view arg)
{
    return '"' + std::string(arg) + '"';
}

} // namespace

int usageError(const ToolText& tool, std::string_view problem)
{
    const std::string line = tool.name + ": " + std::string(problem) + "\n";
    write(stderr, line);
    write(stderr, tool.hint);
    return tool.usageExit;
}

int printHelp(const ToolText& tool)
{
    write(stdout, tool.help);
    return 0;
}

int printVersion(const ToolText& tool)
{
    write(stdout, tool.name + " " + tool.version + "\n");
    return 0;
}

CommandLine::Option& CommandLine::add(std::string name, Kind kind)
{
    Option& option = m_options.emplace_back();
    option.name = std::move(name);
    option.kind = kind;
    return option;
}

// Names are compared as typed, leading dashes included, so they must be registered with them. The
// first match wins, which leaves a second entry of the same name unreached.
const CommandLine::Option* CommandLine::find(std::string_view name) const
{
    for (const Option& option : m_options) {
        if (option.name == name)
            return &option;
    }
    return nullptr;
}

// Only ever sets `on` to true, so the caller's initial value is the default.
CommandLine& CommandLine::flag(std::string name, bool& on)
{
    return flag(std::move(name), [&on] {
        on = true;
        return std::string();
    });
}

CommandLine& CommandLine::flag(std::string name, std::function<std::string()> on)
{
    add(std::move(name), Kind::Flag).onFlag = std::move(on);
    return *this;
}

CommandLine& CommandLine::value(std::string name, std::string& out, ValueRule rule)
{
    return value(
        std::move(name),
        [&out](const std::string& v) {
            out = v;
            return std::string();
        },
        std::move(rule));
}

CommandLine& CommandLine::value(std::string name, Take take, ValueRule rule)
{
    Option& option = add(std::move(name), Kind::Value);
    option.take = std::move(take);
    option.rule = std::move(rule);
    return *this;
}

CommandLine& CommandLine::repeatable(std::string name, std::vector<std::string>& out, ValueRule rule)
{
    return value(
        std::move(name),
        [&out](const std::string& v) {
            out.push_back(v);
            return std::string();
        },
        std::move(rule));
}

// `count` must not be negative, because parse() converts it to an unsigned size. `needs` completes
// the message "<name> needs ...".
CommandLine& CommandLine::values(std::string name, int count, TakeMany take, std::string needs)
{
    Option& option = add(std::move(name), Kind::Values);
    option.takeMany = std::move(take);
    option.count = count;
    option.rule.needs = std::move(needs);
    return *this;
}

// Accepts options by a test instead of a fixed name. Both functions get the name without its "--",
// and parse() asks them only after find() has failed, so a registered option takes precedence.
CommandLine& CommandLine::family(std::function<bool(std::string_view name)> known, TakeNamed take)
{
    m_familyKnown = std::move(known);
    m_familyTake = std::move(take);
    return *this;
}

CommandLine& CommandLine::positionals(std::vector<std::string>& out)
{
    return positionals([&out](const std::string& v) {
        out.push_back(v);
        return std::string();
    });
}

CommandLine& CommandLine::positionals(Take take)
{
    m_positional = std::move(take);
    return *this;
}

CommandLine& CommandLine::rest(std::vector<std::string>& out)
{
    m_rest = &out;
    return *this;
}

CommandLine::Result CommandLine::parse(const std::vector<std::string>& args) const
{
    using K = Result::Kind;
    const auto problem = [](std::string text) { return Result { K::UsageError, std::move(text) }; };
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // With neither a rest list nor positionals registered, "--" falls through and is reported
        // as an unexpected argument.
        if (!optionsEnded && arg == "--" && (m_rest || m_positional)) {
            if (m_rest) {
                // Replaces what the list held; a "--" at the very end leaves it empty.
                m_rest->assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
                break;
            }
            optionsEnded = true;
            continue;
        }
        if (optionsEnded || !isOption(arg)) {
            if (!m_positional)
                return problem("unexpected argument " + quoted(arg));
            if (std::string why = m_positional(arg); !why.empty())
                return problem(std::move(why));
            continue;
        }
        // Takes effect when the walk gets here: an error in an earlier argument is reported
        // instead, and earlier callbacks have already run.
        if (arg == "-h" || arg == "--help")
            return { K::Help, {} };
        if (arg == "--version")
            return { K::Version, {} };

        // Splits at the first '=' only: "--out=a=b" gives "--out" and "a=b". "--out=" gives an
        // empty value, which differs from none and keeps the next argument from being taken.
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const std::optional<std::string> inlineValue
            = eq == std::string::npos ? std::nullopt : std::optional<std::string>(arg.substr(eq + 1));
        // The next argument, or the one after '=', as the value.
        const auto nextValue = [&]() -> std::optional<std::string> {
            if (inlineValue)
                return *inlineValue;
            // The next argument is taken even if it looks like an option: "--out --help" yields
            // the value "--help". Advancing `i` keeps the loop from reading it again.
            if (i + 1 < args.size())
                return args[++i];
            return std::nullopt;
        };
        const Option* option = find(name);
        // substr(2) stays in range: "-h" has returned by now, so the name starts with "--". For
        // "--=x" the remainder is empty.
        if (!option && m_familyKnown && m_familyKnown(std::string_view(name).substr(2))) {
            const std::optional<std::string> value = nextValue();
            if (!value)
                return problem(name + " needs a value");
            if (std::string why = m_familyTake(std::string_view(name).substr(2), *value); !why.empty())
                return problem(std::move(why));
            continue;
        }
        if (!option)
            return problem("unknown option " + quoted(name));

        std::string why;
        switch (option->kind) {
        case Kind::Flag:
            if (inlineValue)
                return problem(name + " takes no value");
            why = option->onFlag();
            break;
        case Kind::Value: {
            const std::optional<std::string> value = nextValue();
            // An empty value is refused only where the rule demands a non-empty one; a missing
            // value always is.
            if (!value || (option->rule.nonEmpty && value->empty()))
                return problem(name + " needs " + option->rule.needs);
            why = option->take(*value);
            break;
        }
        case Kind::Values: {
            const auto count = static_cast<std::size_t>(option->count);
            // The values must be separate arguments, never after '='. With 5 arguments, i = 2 and
            // count = 3, only 5 - 2 - 1 = 2 remain, so this is an error. As i is below
            // args.size(), the subtraction cannot wrap.
            if (inlineValue || args.size() - i - 1 < count)
                return problem(name + " needs " + option->rule.needs);
            const auto first = args.begin() + static_cast<std::ptrdiff_t>(i) + 1;
            why = option->takeMany(
                std::vector<std::string>(first, first + static_cast<std::ptrdiff_t>(count)));
            // Skips the values; the loop's own increment then moves to the argument after them.
            i += count;
            break;
        }
        }
        if (!why.empty())
            return problem(std::move(why));
    }
    return {};
}

std::optional<int> CommandLine::run(const std::vector<std::string>& args, const ToolText& tool) const
{
    const Result result = parse(args);
    switch (result.kind) {
    case Result::Kind::Help:
        return printHelp(tool);
    case Result::Kind::Version:
        return printVersion(tool);
    case Result::Kind::UsageError:
        return usageError(tool, result.problem);
    case Result::Kind::Go:
        break;
    }
    return std::nullopt;
}

std::optional<int> CommandLine::run(int argc, char** argv, const ToolText& tool) const
{
    // Leaves out the program name; with argc 0 the range is empty instead of starting past its
    // end.
    return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc), tool);
}

} // namespace platform
