// A later launch's activation token, applied to the window that it brings to the front. On a
// desktop that prevents focus stealing only the token that the launcher handed to the new
// process lets the running instance take the focus: the X11 startup id ends the launcher's
// startup notification and carries the time of the user's click, the Wayland activation
// token is what the compositor asks for before it activates a surface.
#include "shell/gtk/internal.hpp"

namespace vorblin::shell::gtk {

namespace {

bool on_wayland()
{
    GdkDisplay* display = gdk_display_get_default();
    // By name, so that the Wayland headers and their libraries stay out of the build.
    GType wayland = g_type_from_name("GdkWaylandDisplay");
    return display && wayland != 0 && G_TYPE_CHECK_INSTANCE_TYPE(display, wayland);
}

}  // namespace

std::string activation_token_for_display(const Launch& launch)
{
    const bool wayland = on_wayland();
    const std::string& own = wayland ? launch.activation_token : launch.startup_id;
    const std::string& other = wayland ? launch.startup_id : launch.activation_token;
    // Launchers commonly set both to the same value; one set alone is used for either.
    return own.empty() ? other : own;
}

void apply_activation_token(GtkWindow* window, std::string_view token)
{
    if (token.empty())
        return;
    // Before the window is shown and presented: GTK ends the startup notification with it
    // (at once for a mapped window, else when it maps) and presents the window with it.
    gtk_window_set_startup_id(window, std::string(token).c_str());
}

}  // namespace vorblin::shell::gtk
