// The 64 symbols of the encoded configuration form. One table serves the
// readers and tools/prncfg, so what the tool writes the program can read.
#pragma once

namespace config_alphabet {

// Symbol of each 6-bit value, 0 to 63.
extern const char kSymbols[65];

// The 6-bit value of a symbol, or -1 for a byte that is not one ('=' included).
int valueOf(unsigned char c);

} // namespace config_alphabet
