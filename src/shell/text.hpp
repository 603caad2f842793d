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

}  // namespace vorblin::shell
