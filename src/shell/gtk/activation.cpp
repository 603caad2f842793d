// A later launch's activation token, applied to the window that it brings to the front. On a
// desktop that prevents focus stealing only the token that the launcher handed to the new
// process lets the running instance take the focus: the X11 startup id ends the launcher's
// startup notification and carries the time of the user's click, the Wayland activation
// token is what the compositor asks for before it activates a surface.
#include "shell/gtk/activation_rule.hpp"

#include "shell/gtk/internal.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif

namespace vorblin::shell::gtk {

namespace {

DisplayKind display_kind()
{
    GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_WAYLAND
    if (display && GDK_IS_WAYLAND_DISPLAY(display))
        return DisplayKind::Wayland;
#endif
    // By name: GDK's X11 header brings Xlib's macros along.
    GType x11 = g_type_from_name("GdkX11Display");
    if (display && x11 != 0 && G_TYPE_CHECK_INSTANCE_TYPE(display, x11))
        return DisplayKind::X11;
    return DisplayKind::Unknown;
}

}  // namespace

std::string activation_token_for_display(const Launch& launch)
{
    return activation_for(display_kind(), launch.activation_token, launch.startup_id).token;
}

void apply_activation_token(GtkWindow* window, std::string_view token)
{
    const Activation activation = activation_for(display_kind(), token, token);
    switch (activation.route) {
    case ActivationRoute::None:
        return;
    case ActivationRoute::StartupId:
        // Before the window is shown and presented: GTK ends the startup notification with it
        // (at once for a mapped window, else when it maps) and presents the window with it.
        gtk_window_set_startup_id(window, activation.token.c_str());
        return;
    case ActivationRoute::CompositorToken:
#ifdef GDK_WINDOWING_WAYLAND
        // GTK 4.8 hands a window's startup id to no compositor: its present asks for a token of
        // its own, which carries no user action and so gets no focus. The display's startup
        // notification id is what its next present sends with the activation request instead,
        // as GtkApplication does for an activation over the session bus.
        gdk_wayland_display_set_startup_notification_id(
            gtk_widget_get_display(GTK_WIDGET(window)), activation.token.c_str());
#endif
        return;
    }
}

}  // namespace vorblin::shell::gtk
