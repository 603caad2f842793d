#include "shell/gtk/portal.hpp"

#include "shell/gtk/portal_rule.hpp"

#include <cstring>
#include <string>
#include <utility>

namespace vorblin::shell::gtk {
namespace {

// A request to start the portal, other than the shell's own: that one carries the "do not start
// the destination" flag, which means nothing for a call to the bus itself (always there).
bool starts_portal(GDBusMessage* message)
{
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL
        || (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_AUTO_START) != 0
        || g_strcmp0(g_dbus_message_get_destination(message), "org.freedesktop.DBus") != 0
        || g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.DBus") != 0
        || g_strcmp0(g_dbus_message_get_member(message), "StartServiceByName") != 0)
        return false;
    GVariant* body = g_dbus_message_get_body(message);
    if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(su)")))
        return false;
    const char* name = nullptr;
    g_variant_get_child(body, 0, "&s", &name);
    return std::strcmp(name, desktop_portal_name) == 0;
}

// Runs on GDBus's worker thread for every message of the connection. A request to start the
// portal leaves as the question who owns its name: same serial, so the caller gets the answer at
// once, and the bus starts nothing on its behalf. The caller only asks to start a portal that it
// found not running, so the answer is "nobody"; should the portal have come up just then, the
// answer does not fit the request, which fails as quickly.
GDBusMessage* filter_cb(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer)
{
    if (incoming || !starts_portal(message))
        return message;
    GError* error = nullptr;
    GDBusMessage* question = g_dbus_message_copy(message, &error);
    if (question == nullptr) {
        g_clear_error(&error);
        return message;
    }
    g_object_unref(message);
    g_dbus_message_set_member(question, "GetNameOwner");
    g_dbus_message_set_body(question, g_variant_new("(s)", desktop_portal_name));
    return question;
}

}  // namespace

void prepare_portal_environment()
{
    // The web processes inherit it.
    if (auto monitor = power_profile_monitor_to_set(g_getenv(power_profile_monitor_variable)))
        g_setenv(power_profile_monitor_variable, std::string(*monitor).c_str(), TRUE);
}

PortalStartGuard::PortalStartGuard(GApplication* application)
    : application_(GRef<GApplication>::retain(application))
{
    // The connection GApplication registers on: the process's one session bus connection.
    bus_ = GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus_)
        return;
    // The web process asks the portal too, and waits for it, while the launcher page loads: the
    // bus starts it now, while the window is being built, and nobody here waits for the answer
    // (a bus without a portal answers that it knows none). The filter lets this request pass
    // even if it leaves only once the filter is in place.
    g_dbus_connection_call(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "StartServiceByName", g_variant_new("(su)", desktop_portal_name, 0U), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    // GApplication announces the registration right before its start-up, where GtkApplication asks.
    registered_ = g_signal_connect_swapped(application, "notify::is-registered",
        G_CALLBACK(+[](PortalStartGuard* self) {
            if (self->filter_ == 0)
                self->filter_ = g_dbus_connection_add_filter(self->bus_.get(), filter_cb, nullptr, nullptr);
        }),
        this);
    // GtkApplication asks in its own start-up handler, which runs before the handlers connected
    // here: once these run, it has asked.
    started_ = g_signal_connect_swapped(
        application, "startup", G_CALLBACK(+[](PortalStartGuard* self) { self->release(); }), this);
}

PortalStartGuard::~PortalStartGuard()
{
    release();
}

void PortalStartGuard::release()
{
    if (registered_ != 0)
        g_signal_handler_disconnect(application_.get(), std::exchange(registered_, 0));
    if (started_ != 0)
        g_signal_handler_disconnect(application_.get(), std::exchange(started_, 0));
    // The filter uses no data of ours, so a call still running on the worker thread is harmless.
    if (filter_ != 0)
        g_dbus_connection_remove_filter(bus_.get(), std::exchange(filter_, 0));
}

}  // namespace vorblin::shell::gtk
