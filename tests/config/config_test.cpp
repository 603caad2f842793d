// The configuration as built from the real launcher page in ui/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "config/config.hpp"
#include "shell/assets.hpp"
#include "support.hpp"

namespace {

using namespace vorblin;

std::string ui_file(std::string_view name)
{
    return test::read_file(std::string(VORBLIN_UI_DIR "/") + std::string(name));
}

TEST(Assets, EveryPageFileIsServedByteForByte)
{
    const auto& config = config::shell_config();
    struct Case {
        std::string_view key;
        std::string_view mime;
    };
    const Case cases[] = {
        { "/index.html", "text/html" },
        { "/desktop.css", "text/css" },
        { "/desktop.js", "text/javascript" },
    };
    ASSERT_EQ(config.assets.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key));
        const auto expected = ui_file(c.key.substr(1));
        auto served = shell::load_asset(config.assets, c.key);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(*served, expected);
        auto it = std::find_if(config.assets.begin(), config.assets.end(),
            [&](const shell::Asset& a) { return a.key == c.key; });
        ASSERT_NE(it, config.assets.end());
        EXPECT_EQ(it->mime, c.mime);
        // Stored as brotli: the page files are text and must shrink, or they were copied raw.
        EXPECT_LT(it->compressed.size(), it->size);
    }
}

TEST(Assets, UnknownKeysAreNotServed)
{
    // The GTK layer answers these with 404; near misses of real keys must not match.
    for (std::string_view key : { "/missing.html", "index.html", "/", "", "/INDEX.HTML", "/index.html/",
             "/../ui/index.html", "/index.html?x=1" }) {
        SCOPED_TRACE(std::string(key));
        EXPECT_FALSE(shell::load_asset(config::shell_config().assets, key).has_value());
    }
}

TEST(Windows, OneLauncherWindowOnAnEmbeddedHtmlPage)
{
    const auto& config = config::shell_config();
    ASSERT_EQ(config.windows.size(), 1u);
    const auto& main = config.windows.front();
    // Its size, its drops and the bridge it alone may call are proven on the opened window
    // (tests/shell-gtk, tests/bridge); here only that the page it opens is one of ours.
    EXPECT_TRUE(main.launcher);

    // The window's page must be one the asset protocol serves, as HTML so that it gets the policy.
    const std::string_view origin = "vorblin://localhost";
    ASSERT_TRUE(main.url.starts_with(origin));
    const auto key = std::string_view(main.url).substr(origin.size());
    auto it = std::find_if(
        config.assets.begin(), config.assets.end(), [&](const shell::Asset& a) { return a.key == key; });
    ASSERT_NE(it, config.assets.end());
    EXPECT_EQ(it->mime, "text/html");
}

TEST(Identity, IdentifierForm)
{
    // The names the user sees are proven where they show (the About dialog, the window titles).
    const auto& identity = config::shell_config().identity;
    EXPECT_EQ(identity.identifier, config::identifier);
    // Four lower-case labels ending in vorblin.desktop: the data directory is named after it.
    EXPECT_TRUE(identity.identifier.ends_with(".vorblin.desktop"));
    EXPECT_EQ(std::count(identity.identifier.begin(), identity.identifier.end(), '.'), 3);
    EXPECT_TRUE(std::none_of(identity.identifier.begin(), identity.identifier.end(),
        [](unsigned char c) { return std::isupper(c) || std::isspace(c) || c == '/'; }));
}

}  // namespace
