/*
 * Answers asset requests from a table of Brotli-compressed entries. asset_response finds the
 * entry, decompresses it, derives its content type and, for HTML, adds the policy header built for
 * that entry's key. An unknown key and undecodable bytes end in the same 404. No state is kept
 * between calls, and an Asset pointer points into the caller's table.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace vorblin::shell {

std::string content_security_policy(const SecurityPolicy& policy, std::string_view key)
{
    std::string header;
    for (const auto& [name, sources] : policy.directives) {
        if (!header.empty())
            header += "; ";
        header += name;
        for (const auto& source : sources)
            header += ' ' + source;
        // Hashes go into script-src alone: "script-src 'self'" with one hash becomes "script-src
        // 'self' 'sha256-…'". A policy without this directive sends none.
        if (name == "script-src") {
            for (const auto& hash : policy.script_hashes)
                header += ' ' + hash;
            if (auto it = policy.document_hashes.find(key); it != policy.document_hashes.end())
                for (const auto& hash : it->second)
                    header += ' ' + hash;
        }
    }
    return header;
}

const Asset* find_asset(std::span<const Asset> assets, std::string_view key)
{
    for (const auto& asset : assets)
        if (asset.key == key)
            return &asset;
    return nullptr;
}

std::optional<std::string> decompress(const Asset& asset)
{
    std::string out(asset.size, '\0');
    // Capacity on the way in, bytes written on the way out. A buffer too small fails the status;
    // one too large is caught by comparing the sizes.
    std::size_t out_size = out.size();
    auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &out_size,
        reinterpret_cast<std::uint8_t*>(out.data()));
    // The table is written by the build; a mismatch means a broken build, not user input.
    if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
        return std::nullopt;
    return out;
}

std::optional<std::string> load_asset(std::span<const Asset> assets, std::string_view key)
{
    const Asset* asset = find_asset(assets, key);
    return asset ? decompress(*asset) : std::nullopt;
}

std::string content_type_for(std::string_view mime)
{
    if (mime.empty())
        return "application/octet-stream";
    std::string type(mime);
    // "text/html" gains the charset; "image/png" and a text type with a parameter stay as they
    // are.
    if (type.starts_with("text/") && type.find(';') == std::string::npos)
        type += "; charset=utf-8";
    return type;
}

AssetResponse asset_response(const Config& config, std::string_view host, std::string_view decoded_path)
{
    // Keys match byte for byte, so "/" does not find the entry "/index.html".
    const Asset* asset = host == "localhost" ? find_asset(config.assets, decoded_path) : nullptr;
    std::optional<std::string> body = asset ? decompress(*asset) : std::nullopt;
    if (!body)
        return { 404, "text/plain; charset=utf-8", {}, "Nicht gefunden" };
    AssetResponse response { 200, content_type_for(asset->mime), {}, std::move(*body) };
    // A prefix test, because the type already carries its charset here.
    if (response.content_type.starts_with("text/html"))
        response.headers.emplace_back(
            "Content-Security-Policy", content_security_policy(config.policy, asset->key));
    return response;
}

}  // namespace vorblin::shell
