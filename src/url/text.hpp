#pragma once

// Byte-level text helpers of the URL parser: input clean-up and percent-encoding.

#include <string>
#include <string_view>

namespace vorblin::url {

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

inline bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Appends the byte as it stands, or as "%XX" when it belongs to the set. The input is valid UTF-8 by then,
// and every set contains all non-ASCII bytes, so encoding byte by byte equals encoding code points.
void percent_encode_byte(std::string& out, char byte, EncodeSet set);

// Appends text with every byte of the set percent-encoded; runs of plain bytes are copied as a whole.
void percent_encode(std::string& out, std::string_view text, EncodeSet set);

// Decodes input as UTF-8 with replacement, drops ASCII tab and newline and trims C0 controls and spaces
// at both ends. Returns a view into input when nothing had to change, else into scratch.
std::string_view clean_input(std::string_view input, std::string& scratch);

// Percent-decodes input into bytes.
std::string percent_decode(std::string_view input);

// True when input is well-formed UTF-8.
bool is_valid_utf8(std::string_view input);

}  // namespace vorblin::url
