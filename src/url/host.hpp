#pragma once

// Host parsing and serialization of the URL parser.

#include <optional>
#include <string>
#include <string_view>

namespace vorblin::url {

// Parses a host and returns it serialized: a domain in ASCII, an IPv4 address in dotted decimal, an IPv6
// address in brackets, or an opaque host when is_opaque (for URLs that are not special).
std::optional<std::string> parse_host(std::string_view input, bool is_opaque);

}  // namespace vorblin::url
