// Small text helpers that the portable shell and the toolkit layer share.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace vorblin::shell {

// `text` in lower case, byte by byte: for names and flags, which are ASCII.
inline std::string lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(
        out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// `c` in lower case if it is an ASCII capital.
inline char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are the same but for the case of ASCII letters.
inline bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace vorblin::shell
