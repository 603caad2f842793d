// Light or dark from what the desktop and the toolkit say, without a display.
#include <gtest/gtest.h>

#include "shell/gtk/appearance_rule.hpp"

using namespace vorblin::shell;

// Pins the order of precedence: forced_theme decides alone, then a desktop_scheme of 1 (dark) or 2
// (light), and only then the toolkit's flag or theme name. With scheme 2 and toolkit_prefers_dark
// true the result is light; with scheme 0, 7 or no value the same flag gives dark.
TEST(Appearance, DesktopSchemeFirstThenTheToolkitsOwnSettings)
{
    struct Case {
        const char* what;
        // Rows name only the fields they need and the rest keep their defaults, so empty braces
        // mean that nobody stated a preference.
        AppearanceInputs inputs;
        bool dark;
    };
    // Arc-Dark and Adwaita-dark count as dark whatever the case, while Darkish does not, so a
    // plain search for the word would fail here. In forced_theme the dark variant follows a colon.
    const Case cases[] = {
        { "nothing said", {}, false },
        { "desktop prefers dark", { .desktop_scheme = 1U }, true },
        { "desktop prefers light over a dark toolkit setting",
            { .desktop_scheme = 2U, .toolkit_prefers_dark = true, .toolkit_theme = "Adwaita-dark" }, false },
        { "desktop prefers dark over a light theme", { .desktop_scheme = 1U, .toolkit_theme = "Adwaita" },
            true },
        { "no preference: the toolkit's flag", { .desktop_scheme = 0U, .toolkit_prefers_dark = true }, true },
        { "no preference: the toolkit's theme", { .desktop_scheme = 0U, .toolkit_theme = "Adwaita-dark" },
            true },
        { "no service: the toolkit's flag", { .toolkit_prefers_dark = true }, true },
        { "no service: a dark theme name", { .toolkit_theme = "Arc-Dark" }, true },
        { "no service: a light theme", { .toolkit_theme = "Adwaita" }, false },
        { "an unknown scheme value counts as none", { .desktop_scheme = 7U, .toolkit_theme = "Adwaita" },
            false },
        { "an unknown scheme value, dark toolkit", { .desktop_scheme = 7U, .toolkit_prefers_dark = true },
            true },
        { "a forced dark theme wins over a light desktop",
            { .desktop_scheme = 2U, .forced_theme = "Adwaita:dark" }, true },
        { "a forced light theme wins over a dark desktop",
            { .desktop_scheme = 1U, .forced_theme = "Adwaita" }, false },
        { "a theme merely containing dark", { .toolkit_theme = "Darkish" }, false },
        { "the inverse high-contrast theme", { .toolkit_theme = "HighContrastInverse" }, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(dark_appearance(c.inputs), c.dark) << c.what;
}
