// What the shell is built from: the program's identity, its windows, the security policy of its
// pages and the embedded assets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/windows.hpp"

namespace vorblin::shell {

// One file of the embedded-asset protocol: stored brotli-compressed, served decompressed.
struct Asset {
    std::string_view key;   // "/index.html"
    std::string_view mime;  // "text/html"
    std::span<const std::uint8_t> compressed;
    std::size_t size = 0;  // decompressed size
};

struct Identity {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain application id
};

struct SecurityPolicy {
    // The policy's directives in order, each with its sources.
    std::vector<std::pair<std::string, std::vector<std::string>>> directives;
    // Hash sources ("'sha256-…'") appended to script-src of every served HTML document.
    std::vector<std::string> script_hashes;
    // Per-document hash sources, by asset key.
    std::map<std::string, std::vector<std::string>, std::less<>> document_hashes;
};

struct Config {
    Identity identity;
    std::vector<WindowSpec> windows;  // created when the loop is ready, before the setup hook
    SecurityPolicy policy;
    std::span<const Asset> assets;
};

}  // namespace vorblin::shell
