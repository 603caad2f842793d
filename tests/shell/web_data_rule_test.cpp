// Which folders the web engine can be given for its data, as a table of names.
#include "shell/web_data_rule.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "url/text.hpp"

namespace vorblin::shell {
namespace {

// A place in valid UTF-8, even a relative one, must give no refusal; one with malformed bytes must
// give a message that names it with those bytes spelled out as \xHH.
TEST(WebDataRule, OnlyPlacesNamedInUtf8AreHandedToTheEngine)
{
    struct Case {
        std::string place;
        std::optional<std::string> shown;  // how the refusal names it; nullopt: accepted
    };
    // A \x escape in a literal takes in every hex digit after it, so a raw byte before a letter
    // from a to f needs the literal split there. In the last row the three bytes of € stay, while
    // the stray \x80 and the newline are escaped.
    const Case cases[] = {
        { "/home/anna/.local/share/de.vorblin.vorblin.desktop-web", std::nullopt },
        { "/home/jürgen/.cache/de.vorblin.vorblin.desktop", std::nullopt },
        { "/home/€ 𝄞/.cache/x", std::nullopt },
        { "relative/place", std::nullopt },
        // Latin-1 and other encodings, broken and forbidden sequences.
        { "/home/j\xFCrgen/.cache/x", "/home/j\\xFCrgen/.cache/x" },
        { "/home/\xFF\xFE/x", "/home/\\xFF\\xFE/x" },
        { "/tmp/\xC0\xAF", "/tmp/\\xC0\\xAF" },                    // an overlong '/'
        { "/tmp/\xED\xA0\x80", "/tmp/\\xED\\xA0\\x80" },           // a UTF-16 surrogate
        { "/tmp/\xF4\x90\x80\x80", "/tmp/\\xF4\\x90\\x80\\x80" },  // beyond U+10FFFF
        { "/tmp/ab\xE2\x82", "/tmp/ab\\xE2\\x82" },                // cut off at the end
        { "/tmp/\xE2\x82\xAC\x80\n/ü", "/tmp/€\\x80\\x0A/ü" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        auto refusal = web_data_place_refusal(c.place);
        // An ASSERT, since the lines below dereference both optionals; a mismatch ends the whole
        // test here.
        ASSERT_EQ(refusal.has_value(), c.shown.has_value());
        if (!refusal)
            continue;
        EXPECT_TRUE(refusal->starts_with("Website-Daten können nicht in „" + *c.shown + "“ abgelegt werden"))
            << *refusal;
        // These places are not valid UTF-8 themselves, so a message that copied their raw bytes
        // would fail here.
        EXPECT_TRUE(url::is_valid_utf8(*refusal));
    }
}

}  // namespace
}  // namespace vorblin::shell

TEST(WebDataRule, TheShellsOwnPlacesNeverTheEnginesSharedOnes)
{
    using vorblin::shell::WebDataPlaces;
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        std::optional<fs::path> test_dir;
        std::optional<fs::path> backend_data;
        std::optional<WebDataPlaces> expected;
    };
    // The second row also sets the backend's folder, which shows that the test folder wins over
    // it.
    const Case cases[] = {
        { "beside the backend's data, the caches by the identifier", std::nullopt,
            fs::path("/home/anna/.local/share/de.vorblin.vorblin"),
            WebDataPlaces {
                "/home/anna/.local/share/de.vorblin.vorblin-web", "/home/anna/.cache/de.vorblin.vorblin" } },
        { "a test folder replaces both", fs::path("/tmp/t"),
            fs::path("/home/anna/.local/share/de.vorblin.vorblin"),
            WebDataPlaces { "/tmp/t/data", "/tmp/t/cache" } },
        { "without a data directory the engine's default", std::nullopt, std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cache base is passed in every row, so the last row's nullopt comes from the missing
        // data directory alone.
        EXPECT_EQ(vorblin::shell::web_data_places(
                      "de.vorblin.vorblin", c.test_dir, c.backend_data, "/home/anna/.cache"),
            c.expected);
    }
}
