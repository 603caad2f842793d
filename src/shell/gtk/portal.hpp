// The desktop portal (xdg-desktop-portal) and the start: nothing on the way to the first window
// waits for it.
//
// GtkApplication's start-up asks for the portal's Inhibit interface whenever no GNOME or Xfce
// session manager is on the session bus, synchronously and with auto-start: on a session bus where
// the portal is not running yet (a fresh login, every test session) the first window waits until
// the bus has started the portal and the portal has answered, about 0.4 s here and many seconds
// under load. The shell never inhibits anything, so it tells GtkApplication, while it starts up,
// that the portal is not there. The web process would ask the portal as well (GLib's power profile
// monitor inside the sandbox) and wait for it while the launcher page loads; the shell has GLib use
// another monitor there (portal_rule.hpp), and has the bus start the portal at once, in the
// background, for what needs it later (the settings portal's colour scheme, say), which asks it
// asynchronously; it is running or starting by then.
#pragma once

#include <gio/gio.h>

#include "shell/gtk/glib_handles.hpp"

namespace vorblin::shell::gtk {

// Keeps GLib in this process and in the web processes it starts off the portal's power profile
// monitor (portal_rule.hpp). Call it where the environment may still be written: before gtk_init,
// while no other thread runs.
void prepare_portal_environment();

// The portal's name on the session bus.
inline constexpr const char* desktop_portal_name = "org.freedesktop.portal.Desktop";

// Has the bus start the portal without waiting for it; then, from the registration of `application`
// until its start-up has run (or this ends), a request of this process to start the portal is
// answered at once as "not there" instead of waiting for the portal. Without a session bus it does
// nothing.
class PortalStartGuard {
public:
    explicit PortalStartGuard(GApplication* application);
    ~PortalStartGuard();
    PortalStartGuard(const PortalStartGuard&) = delete;
    PortalStartGuard& operator=(const PortalStartGuard&) = delete;

    // Lets such requests through again.
    void release();

private:
    GRef<GDBusConnection> bus_;
    GRef<GApplication> application_;
    guint filter_ = 0;
    gulong registered_ = 0;
    gulong started_ = 0;
};

}  // namespace vorblin::shell::gtk
