/*
 * Decides from the argument alone, without touching the environment.
 */
#include "shell/gtk/portal_rule.hpp"

namespace vorblin::shell::gtk {

std::optional<std::string_view> power_profile_monitor_to_set(const char* user_choice) noexcept
{
    if (user_choice && *user_choice)
        return std::nullopt;
    // A literal, so the returned view stays valid.
    return "dbus";
}

}  // namespace vorblin::shell::gtk
