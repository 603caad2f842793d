/*
 * Picks token and route by display: Wayland prefers the activation token, X11 the startup id, and
 * each falls back to the other when its own is empty. An unknown display or two empty tokens give
 * route None.
 */
#include "shell/gtk/activation_rule.hpp"

namespace vorblin::shell {

Activation activation_for(DisplayKind display, std::string_view activation_token, std::string_view startup_id)
{
    if (display == DisplayKind::Unknown)
        return {};
    const bool wayland = display == DisplayKind::Wayland;
    const std::string_view own = wayland ? activation_token : startup_id;
    const std::string_view other = wayland ? startup_id : activation_token;
    const std::string_view token = own.empty() ? other : own;
    if (token.empty())
        return {};
    return { wayland ? ActivationRoute::CompositorToken : ActivationRoute::StartupId, std::string(token) };
}

}  // namespace vorblin::shell
