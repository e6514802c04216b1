#include "config/ConfigAlphabet.h"

#include <array>

namespace config_alphabet {

// Letters, digits, '+' and '/', shuffled. Nothing here is special in a profile
// file ('=', ';', brackets, quotes and blanks are left out), so an encoded value
// never needs quoting.
const char kSymbols[65] = "pkceEK+8jbCiYudR9ISqnNoZ42g0fGl6hyPAUM1vLF5xWaDHmT/sOBV73wtXJzQr";

namespace {

std::array<signed char, 256> buildReverse()
{
    std::array<signed char, 256> table {};
    for (auto& v : table)
        v = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(kSymbols[i])] = static_cast<signed char>(i);
    return table;
}

} // namespace

int valueOf(unsigned char c)
{
    static const std::array<signed char, 256> reverse = buildReverse();
    return reverse[c];
}

} // namespace config_alphabet
