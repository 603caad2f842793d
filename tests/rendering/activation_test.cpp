// Which of a later launch's tokens brings the running instance to the front, and by which route.
#include <gtest/gtest.h>

#include "shell/gtk/activation_rule.hpp"

using namespace vorblin::shell;

TEST(Activation, EachDisplayTakesItsOwnTokenAndFallsBackToTheOther)
{
    using enum ActivationRoute;
    struct Case {
        DisplayKind display;
        const char* activation_token;
        const char* startup_id;
        ActivationRoute route;
        const char* token;
    };
    const Case cases[] = {
        // Wayland: the compositor's token, by the activation request.
        { DisplayKind::Wayland, "wl-token", "x-id", CompositorToken, "wl-token" },
        { DisplayKind::Wayland, "wl-token", "", CompositorToken, "wl-token" },
        // A launcher that only set the X11 variable still means this launch.
        { DisplayKind::Wayland, "", "x-id", CompositorToken, "x-id" },
        { DisplayKind::Wayland, "", "", None, "" },
        // X11: the startup id, which also ends the launcher's startup notification.
        { DisplayKind::X11, "wl-token", "x-id_TIME42", StartupId, "x-id_TIME42" },
        { DisplayKind::X11, "", "x-id_TIME42", StartupId, "x-id_TIME42" },
        { DisplayKind::X11, "wl-token", "", StartupId, "wl-token" },
        { DisplayKind::X11, "", "", None, "" },
        // A display with neither: nothing is handed on, whatever came.
        { DisplayKind::Unknown, "wl-token", "x-id", None, "" },
    };
    for (const auto& c : cases) {
        const Activation got = activation_for(c.display, c.activation_token, c.startup_id);
        EXPECT_EQ(got.route, c.route) << c.activation_token << " / " << c.startup_id;
        EXPECT_EQ(got.token, c.token) << c.activation_token << " / " << c.startup_id;
    }
}
