// A simulator's switchable faults as one table: each row says how the fault is
// written, what it does, how it is set and whether it is on. Parsing, the
// one-line summary of a printer's faults, --help and the README's table all
// read the rows, so a fault is added or changed in one place.
#pragma once

#include "prnsim/ConfigText.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace prnsim {

enum class FaultArgument {
    None, // "silent"
    Required, // "stall=N"
    Optional, // "oversize" or "oversize=N"
};

// How a fault is written and what it does.
struct FaultText
{
    std::string_view name;
    FaultArgument argument = FaultArgument::None;
    std::string_view argumentName = {}; // "N", "MS", ...
    uint64_t max = 0; // largest argument
    uint64_t fallback = 0; // an optional argument's value when it is left out
    uint64_t least = 0; // smallest argument
    std::string_view belowLeast = {}; // what the refusal of a smaller one says
    std::string_view effect = {}; // Markdown; --help shows it without the backquotes
};

template<class Set> struct FaultRow
{
    FaultText text;
    // Sets the fault from its argument (0 without one).
    void (*set)(Set&, uint64_t argument) = nullptr;
    // The fault's argument while it is on (0 without one), nothing while it
    // is off; null for a row that is never on ("none").
    std::optional<uint64_t> (*on)(const Set&) = nullptr;
};

// A fault without argument, kept in a bool member.
template<class Set, bool Set::*Flag> constexpr FaultRow<Set> flagFault(FaultText text)
{
    return { text, [](Set& s, uint64_t) { s.*Flag = true; },
             [](const Set& s) { return s.*Flag ? std::optional<uint64_t>(0) : std::nullopt; } };
}

// A fault with a number, kept in an unsigned member (0: off) or an optional one.
template<class Set, auto Member> constexpr FaultRow<Set> numberFault(FaultText text)
{
    using Value = std::remove_cvref_t<decltype(std::declval<Set&>().*Member)>;
    return { text,
             [](Set& s, uint64_t v) {
                 if constexpr (std::is_integral_v<Value>)
                     s.*Member = static_cast<Value>(v);
                 else
                     s.*Member = v;
             },
             [](const Set& s) -> std::optional<uint64_t> {
                 if constexpr (std::is_integral_v<Value>)
                     return s.*Member ? std::optional<uint64_t>(s.*Member) : std::nullopt;
                 else
                     return s.*Member;
             } };
}

// "none": clears the faults before it.
template<class Set> constexpr FaultRow<Set> noneFault()
{
    return { { .name = "none", .effect = "clears the faults before it" },
             [](Set& s, uint64_t) { s = Set {}; },
             nullptr };
}

// How a fault is written: "stall=N", "oversize[=BYTES]".
std::string faultSpelling(const FaultText& text);
// The effect for a terminal: without Markdown's backquotes, wrapped to 79
// columns after `indent` blanks on every line but the first.
std::string wrapEffect(std::string_view effect, std::size_t indent);

template<class Set> class FaultTable
{
public:
    // `what` names the faults in messages ("fault", "usb fault").
    constexpr FaultTable(std::string_view what, std::span<const FaultRow<Set>> rows)
        : m_what(what)
        , m_rows(rows)
    {
    }

    std::span<const FaultRow<Set>> rows() const { return m_rows; }

    // Adds one fault ("stall=4096") or a comma-separated list. Throws
    // ConfigError for an unknown name or a bad value.
    void add(Set& faults, std::string_view written) const
    {
        for (const std::string& item : splitList(written)) {
            const std::size_t eq = item.find('=');
            const std::string name = lower(trim(std::string_view(item).substr(0, eq)));
            const FaultRow<Set>* row = find(name);
            if (!row)
                throw ConfigError("unknown " + std::string(m_what) + " \"" + name + "\"");
            const FaultText& text = row->text;
            const std::string what = std::string(m_what) + " " + name;
            uint64_t argument = text.fallback;
            if (eq != std::string::npos) {
                if (text.argument == FaultArgument::None)
                    throw ConfigError(what + " takes no value");
                argument = parseNumber(what, trim(std::string_view(item).substr(eq + 1)), text.max);
            } else if (text.argument == FaultArgument::Required) {
                throw ConfigError(what + " needs a value (" + name + "=" + std::string(text.argumentName)
                                  + ")");
            }
            if (argument < text.least)
                throw ConfigError(what + " " + std::string(text.belowLeast));
            row->set(faults, argument);
        }
    }

    // The faults that are on, as they are written ("twice,delay=20"), or "none".
    std::string describe(const Set& faults) const
    {
        std::string out;
        for (const FaultRow<Set>& row : m_rows) {
            const std::optional<uint64_t> value = row.on ? row.on(faults) : std::nullopt;
            if (!value)
                continue;
            out += out.empty() ? "" : ",";
            out += row.text.name;
            if (row.text.argument != FaultArgument::None)
                out += "=" + std::to_string(*value);
        }
        return out.empty() ? "none" : out;
    }

    // One entry per fault for --help, the effect from column `indent`.
    std::string help(std::size_t indent) const
    {
        std::string out;
        for (const FaultRow<Set>& row : m_rows) {
            std::string line = "  " + faultSpelling(row.text);
            line += line.size() + 1 < indent ? std::string(indent - line.size(), ' ')
                                             : "\n" + std::string(indent, ' ');
            out += line + wrapEffect(row.text.effect, indent) + "\n";
        }
        return out;
    }

    // The README's table of the faults.
    std::string markdown() const
    {
        std::string out = "| Fault | Effect |\n|---|---|\n";
        for (const FaultRow<Set>& row : m_rows)
            out += "| `" + faultSpelling(row.text) + "` | " + std::string(row.text.effect) + " |\n";
        return out;
    }

private:
    const FaultRow<Set>* find(std::string_view name) const
    {
        for (const FaultRow<Set>& row : m_rows)
            if (row.text.name == name)
                return &row;
        return nullptr;
    }

    std::string_view m_what;
    std::span<const FaultRow<Set>> m_rows;
};

} // namespace prnsim
