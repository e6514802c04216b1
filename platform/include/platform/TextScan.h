// The few text-scanning rules every reader of settings and tokens shares: C
// white space, ASCII case folding, "%x" numbers and saturating "%d" numbers.
// Header-only and free of other headers of the project, so any component
// (also one that must not link the program's libraries) can use it. Works on
// 8-bit and UTF-16 texts alike.
#pragma once

#include <climits>
#include <cstddef>
#include <optional>
#include <string_view>

namespace textscan {

// ' ', '\t', '\n', '\v', '\f', '\r'.
template<class C> constexpr bool isSpace(C c)
{
    return c == C(' ') || (c >= C('\t') && c <= C('\r'));
}

// Only ASCII letters fold: a byte of a UTF-8 sequence never turns into another.
template<class C> constexpr C lowerAscii(C c)
{
    return (c >= C('A') && c <= C('Z')) ? static_cast<C>(c - C('A') + C('a')) : c;
}

template<class C> constexpr bool equalsNoCase(std::basic_string_view<C> a, std::basic_string_view<C> b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i]))
            return false;
    }
    return true;
}

inline constexpr bool equalsNoCase(std::string_view a, std::string_view b)
{
    return equalsNoCase<char>(a, b);
}

template<class C> constexpr int hexDigit(C c)
{
    if (c >= C('0') && c <= C('9'))
        return static_cast<int>(c - C('0'));
    if (c >= C('a') && c <= C('f'))
        return static_cast<int>(c - C('a')) + 10;
    if (c >= C('A') && c <= C('F'))
        return static_cast<int>(c - C('A')) + 10;
    return -1;
}

struct HexNumber
{
    bool found = false; // false: nothing that "%x" would convert
    unsigned value = 0; // modulo 2^32; a '-' sign negates it as unsigned arithmetic does
    std::size_t end = 0; // index after the number
};

// Moves `i` past blanks and an optional sign; true for a minus.
template<class C> constexpr bool skipBlanksAndSign(std::basic_string_view<C> s, std::size_t& i)
{
    while (i < s.size() && isSpace(s[i]))
        ++i;
    if (i < s.size() && (s[i] == C('+') || s[i] == C('-')))
        return s[i++] == C('-');
    return false;
}

// One "%x" number starting at `pos`: optional blanks, an optional sign, an
// optional "0x"/"0X" ("0x" alone reads as 0), hexadecimal digits.
template<class C> constexpr HexNumber scanHex(std::basic_string_view<C> s, std::size_t pos = 0)
{
    HexNumber n;
    std::size_t i = pos;
    const bool negative = skipBlanksAndSign(s, i);
    if (i + 1 < s.size() && s[i] == C('0') && (s[i + 1] == C('x') || s[i + 1] == C('X'))) {
        n.found = true;
        i += 2;
    }
    for (int d; i < s.size() && (d = hexDigit(s[i])) >= 0; ++i) {
        n.value = n.value * 16u + static_cast<unsigned>(d);
        n.found = true;
    }
    if (negative)
        n.value = 0u - n.value;
    n.end = n.found ? i : pos;
    return n;
}

// "%d" with the int range kept: optional blanks, an optional sign, decimal
// digits; a value outside the range saturates at INT_MIN or INT_MAX. Nothing
// when no digit follows.
template<class C> constexpr std::optional<int> scanDecimal(std::basic_string_view<C> s)
{
    std::size_t i = 0;
    const bool negative = skipBlanksAndSign(s, i);
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    const std::size_t first = i;
    long long magnitude = 0;
    for (; i < s.size() && s[i] >= C('0') && s[i] <= C('9'); ++i) {
        magnitude = magnitude * 10 + static_cast<long long>(s[i] - C('0'));
        if (magnitude > kLimit)
            magnitude = kLimit;
    }
    if (i == first)
        return std::nullopt;
    const long long value = negative ? -magnitude : magnitude;
    return static_cast<int>(value > INT_MAX ? INT_MAX : value);
}

// a + b without overflow: the result saturates at the int range.
constexpr int addSaturating(int a, int b)
{
    const long long sum = static_cast<long long>(a) + b;
    return sum > INT_MAX ? INT_MAX : sum < INT_MIN ? INT_MIN : static_cast<int>(sum);
}

} // namespace textscan
