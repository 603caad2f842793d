// The embedded-asset scheme's answers, whole: which file a request names, its content as served,
// its content type, and the security policy that comes with every HTML document. Each toolkit
// layer only carries the answer into its web view.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace vorblin::shell {

// The Content-Security-Policy header value served with the HTML document `key`.
std::string content_security_policy(const SecurityPolicy& policy, std::string_view key);

// The asset stored under `key`, or null.
const Asset* find_asset(std::span<const Asset> assets, std::string_view key);
// The asset's content as served; nullopt when the stored bytes do not decompress to it.
std::optional<std::string> decompress(const Asset& asset);
// Looks up and decompresses one asset; nullopt for an unknown key.
std::optional<std::string> load_asset(std::span<const Asset> assets, std::string_view key);

// The Content-Type for a table entry's type: text is always UTF-8 here, and an entry without a
// type is plain bytes.
std::string content_type_for(std::string_view mime);

using Headers = std::vector<std::pair<std::string, std::string>>;

struct AssetResponse {
    int status = 404;
    std::string content_type;
    Headers headers;
    std::string body;
};

// The answer to a request of the asset scheme for `decoded_path` (percent-decoded) on `host`:
// the asset with its type, and its policy when it is HTML; 404 for any other host, an unknown
// path, or stored bytes that do not decompress.
AssetResponse asset_response(const Config& config, std::string_view host, std::string_view decoded_path);

}  // namespace vorblin::shell
