/*
 * Formats fault descriptions as text: faultSpelling shows a name with its required or optional
 * argument, and wrapEffect breaks a description into lines of at most 79 columns, unless one word
 * is longer.
 */
#include "prnsim/FaultTable.h"

#include <algorithm>

namespace prnsim {

namespace {

constexpr std::size_t kWidth = 79;

} // namespace

std::string faultSpelling(const FaultText& text)
{
    std::string out(text.name);
    if (text.argument == FaultArgument::Required)
        out += "=" + std::string(text.argumentName);
    else if (text.argument == FaultArgument::Optional)
        out += "[=" + std::string(text.argumentName) + "]";
    return out;
}

// The first line gets no indentation, because the caller is expected to have filled those columns
// already.
std::string wrapEffect(std::string_view effect, std::size_t indent)
{
    std::string out;
    std::size_t column = indent;
    std::size_t at = 0;
    while (at < effect.size()) {
        const std::size_t end = std::min(effect.find(' ', at), effect.size());
        std::string word(effect.substr(at, end - at));
        // Backticks go before the word is measured, so they take no width.
        std::erase(word, '`');
        at = end + 1;
        if (word.empty())
            continue;
        if (column > indent && column + 1 + word.size() > kWidth) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
    }
    return out;
}

} // namespace prnsim
