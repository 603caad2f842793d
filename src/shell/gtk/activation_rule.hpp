// Bringing the running instance to the front for a later launch. The launcher hands the new
// process a token that lets exactly that launch take the focus; which of its tokens counts, and
// by which route it reaches the display, depends on the display alone. X11 speaks the startup id
// of its startup notification, Wayland the token of the compositor's activation protocol, another
// display neither: all of it is the Linux desktop's, so it belongs to the GTK layer; it includes no
// toolkit header, so that its table runs without a display (tests/rendering).
#pragma once

#include <string>
#include <string_view>

#include "shell/gtk/display_kind.hpp"

namespace vorblin::shell {

enum class ActivationRoute {
    None,             // nothing to hand on: the window is presented as it is
    StartupId,        // the toolkit's startup id of the window, which ends the notification too
    CompositorToken,  // the compositor's activation request for the window's surface
};

struct Activation {
    ActivationRoute route = ActivationRoute::None;
    std::string token;
};

// What to do with a later launch's two tokens on `display`. Launchers commonly set both to the
// same value, and one that sets only the other display's kind still means this launch.
Activation activation_for(
    DisplayKind display, std::string_view activation_token, std::string_view startup_id);

}  // namespace vorblin::shell
