/*
 * Picks dark or light from the first input that states one, judging themes purely by name.
 */
#include "shell/gtk/appearance_rule.hpp"

#include <string>

#include "shell/text.hpp"

namespace vorblin::shell {

bool dark_theme_name(std::string_view theme)
{
    const auto name = lower(theme);
    // The separator counts: "Adwaita:dark" matches, a bare "dark" does not.
    return name.ends_with("-dark") || name.ends_with(":dark") || name == "highcontrastinverse";
}

bool dark_appearance(const AppearanceInputs& inputs)
{
    // Forced "Adwaita" means light, even with scheme 1.
    if (!inputs.forced_theme.empty())
        return dark_theme_name(inputs.forced_theme);
    // An empty optional equals neither 1 nor 2, so nullopt, like 0, falls through to the toolkit.
    if (inputs.desktop_scheme == 1U)
        return true;
    if (inputs.desktop_scheme == 2U)
        return false;
    return inputs.toolkit_prefers_dark || dark_theme_name(inputs.toolkit_theme);
}

}  // namespace vorblin::shell
