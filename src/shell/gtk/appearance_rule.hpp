// Light or dark: what the desktop says, decided once for the shell's widgets and its pages. The
// inputs are the Linux desktop's (the settings portal's colour scheme, GTK's settings and theme
// names), so the rule belongs to the GTK layer; it includes no toolkit header, so that its table
// runs without a display (tests/rendering).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorblin::shell {

struct AppearanceInputs {
    // The desktop's colour scheme as its settings service tells it (0 no preference, 1 dark,
    // 2 light); nullopt while the service is not there or has not answered.
    std::optional<std::uint32_t> desktop_scheme {};
    // The toolkit's own settings, as the user's configuration left them before the shell
    // touched them: "prefer a dark theme" and the theme's name.
    bool toolkit_prefers_dark = false;
    std::string_view toolkit_theme {};
    // A theme forced for this program from outside (on GTK the GTK_THEME variable, such as
    // "Adwaita:dark"); empty when none.
    std::string_view forced_theme {};
};

// Whether the shell appears dark. A forced theme wins (the widgets follow it whatever the shell
// says, and the pages must match them); then the desktop's scheme when it states one; else the
// toolkit's own settings.
bool dark_appearance(const AppearanceInputs& inputs);

// Whether a theme name names a dark variant ("Adwaita-dark", "Adwaita:dark", "HighContrastInverse").
bool dark_theme_name(std::string_view theme);

}  // namespace vorblin::shell
