#include "shell/shell.hpp"

#include <brotli/decode.h>

#include <cstdio>

namespace vorblin::shell {

void report_start_failure(std::string_view description)
{
    (void)std::fprintf(stderr, "Vorblin konnte nicht gestartet werden: %.*s\n",
        static_cast<int>(description.size()), description.data());
}

int run(std::expected<Built, std::string> built)
{
    if (!built) {
        report_start_failure(built.error());
        return 1;
    }
    if (!built->application)
        return 0;
    return built->application->run();
}

std::string refusal_error(std::string_view command)
{
    return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_error(std::string_view command)
{
    return "Command " + std::string(command) + " not found";
}

std::string argument_error(std::string_view command, std::string_view key)
{
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: command "
        + std::string(command) + " missing required key " + std::string(key);
}

std::string arguments_not_object_error(std::string_view command)
{
    return "invalid args for command `" + std::string(command) + "`: the arguments must be a JSON object";
}

std::string arguments_too_deep_error(std::string_view command, int limit)
{
    return "invalid args for command `" + std::string(command) + "`: the arguments are nested deeper than "
        + std::to_string(limit) + " levels";
}

std::string arguments_too_large_error(std::string_view command)
{
    return "Die Argumente des Befehls " + std::string(command) + " sind zu groß";
}

std::string content_security_policy(const SecurityPolicy& policy, std::string_view key)
{
    std::string header;
    for (const auto& [name, sources] : policy.directives) {
        if (!header.empty())
            header += "; ";
        header += name;
        for (const auto& source : sources)
            header += ' ' + source;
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

}  // namespace vorblin::shell
