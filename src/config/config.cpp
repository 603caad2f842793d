#include "config/config.hpp"

#include "config/embedded.hpp"
#include "shell/launcher.hpp"

namespace vorblin::config {

namespace {

shell::Config make_config()
{
    shell::Config config;
    config.identity = { std::string(product_name), std::string(version), std::string(identifier) };

    config.windows.push_back(shell::WindowSpec {
        .label = std::string(shell::launcher_window),
        .url = std::string(shell::launcher_page),
        .title = "Vorblin",
        .width = 1280,
        .height = 860,
        .min_width = 860,
        .min_height = 620,
        .resizable = true,
        .launcher = true,
    });

    // The bridge's channel is ipc://localhost; the local server is reached only by its
    // loopback address, on whatever port it was given. 'self' is left out of connect-src on
    // purpose: the page has nothing to fetch from its own origin. The frame's own exports are
    // navigations of the frame to blob: and data: URLs, which frame-src governs as well: without
    // them there, a "CSV-Export" of the local server's pages would be lost without a word.
    config.policy.directives = {
        { "default-src", { "'self'" } },
        { "script-src", { "'self'" } },
        { "style-src", { "'self'" } },
        { "connect-src", { "ipc://localhost", "http://127.0.0.1:*" } },
        { "frame-src", { "http://127.0.0.1:*", "blob:", "data:" } },
        { "img-src", { "'self'", "data:" } },
    };
    config.policy.script_hashes = { std::string(embedded::script_hash()) };
    config.policy.document_hashes.emplace("/index.html", std::vector<std::string> {});

    config.assets = embedded::assets();
    return config;
}

}  // namespace

const shell::Config& shell_config()
{
    static const shell::Config config = make_config();
    return config;
}

}  // namespace vorblin::config
