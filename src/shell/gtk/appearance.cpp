// The desktop's light or dark setting, followed live: the settings portal's colour scheme when a
// portal runs, the toolkit's own settings otherwise. The portal is asked without starting it (a
// session whose portal is not running does not wait for one) and without waiting on the start
// path: the name watcher reports it when it is there, the read answers later, and the shell starts
// light or as the toolkit says until then. WebKit takes its pages' `prefers-color-scheme` from the
// toolkit's "prefer dark" setting, so setting that one turns widgets and pages together.
#include <memory>
#include <optional>
#include <string>

#include "shell/gtk/appearance_rule.hpp"
#include "shell/gtk/glib_ptr.hpp"
#include "shell/gtk/page_keys.hpp"

namespace vorblin::shell::gtk {

namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* appearance_namespace = "org.freedesktop.appearance";
constexpr const char* scheme_key = "color-scheme";
constexpr const char* appearance_key = "vorblin-appearance";

using GVariantPtr = std::unique_ptr<GVariant, FreeWith<g_variant_unref>>;

std::string theme_name(GtkSettings* settings)
{
    char* theme = nullptr;
    g_object_get(settings, "gtk-theme-name", &theme, nullptr);
    GCharPtr held(theme);
    return theme ? theme : "";
}

struct Appearance {
    // The toolkit's settings as the user's configuration gave them, before the shell set any.
    bool toolkit_dark = false;
    std::string toolkit_theme;
    std::string forced_theme;
    std::optional<std::uint32_t> scheme;
    guint watch = 0;
    guint subscription = 0;
    GRef<GDBusConnection> connection;
    GRef<GCancellable> cancel = GRef<GCancellable>::adopt(g_cancellable_new());
    bool applying = false;

    ~Appearance()
    {
        g_cancellable_cancel(cancel.get());
        if (auto* settings = gtk_settings_get_default())
            g_signal_handlers_disconnect_by_data(settings, this);
        if (subscription != 0 && connection)
            g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
        if (watch != 0)
            g_bus_unwatch_name(watch);
    }
};

void apply(Appearance& appearance)
{
    auto* settings = gtk_settings_get_default();
    if (!settings)
        return;
    const bool dark = dark_appearance({ .desktop_scheme = appearance.scheme,
        .toolkit_prefers_dark = appearance.toolkit_dark,
        .toolkit_theme = appearance.toolkit_theme,
        .forced_theme = appearance.forced_theme });
    gboolean now = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &now, nullptr);
    if (static_cast<bool>(now) == dark)
        return;
    appearance.applying = true;
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    appearance.applying = false;
}

// The portal's value, which older portals wrap in one variant more.
std::optional<std::uint32_t> scheme_of(GVariant* value)
{
    GVariantPtr held(value ? g_variant_ref(value) : nullptr);
    while (held && g_variant_is_of_type(held.get(), G_VARIANT_TYPE_VARIANT))
        held.reset(g_variant_get_variant(held.get()));
    if (held && g_variant_is_of_type(held.get(), G_VARIANT_TYPE_UINT32))
        return g_variant_get_uint32(held.get());
    return std::nullopt;
}

void read_done(GObject* source, GAsyncResult* result, gpointer data)
{
    ErrorOut error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;  // the application has gone
    auto& appearance = *static_cast<Appearance*>(data);
    if (!reply)
        return;  // a portal without the setting: the toolkit's settings stay in charge
    GVariantPtr value(g_variant_get_child_value(reply.get(), 0));
    appearance.scheme = scheme_of(value.get());
    apply(appearance);
}

void changed(
    GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters, gpointer data)
{
    const char* space = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
        return;
    g_variant_get(parameters, "(&s&sv)", &space, &key, &value);
    GVariantPtr held(value);
    if (g_strcmp0(space, appearance_namespace) != 0 || g_strcmp0(key, scheme_key) != 0)
        return;
    auto& appearance = *static_cast<Appearance*>(data);
    appearance.scheme = scheme_of(held.get());
    apply(appearance);
}

void appeared(GDBusConnection* connection, const char*, const char* owner, gpointer data)
{
    auto& appearance = *static_cast<Appearance*>(data);
    if (appearance.subscription != 0 && appearance.connection)
        g_dbus_connection_signal_unsubscribe(appearance.connection.get(), appearance.subscription);
    appearance.connection = GRef<GDBusConnection>::retain(connection);
    appearance.subscription
        = g_dbus_connection_signal_subscribe(connection, owner, settings_interface, "SettingChanged",
            portal_path, appearance_namespace, G_DBUS_SIGNAL_FLAGS_NONE, changed, data, nullptr);
    g_dbus_connection_call(connection, owner, portal_path, settings_interface, "Read",
        g_variant_new("(ss)", appearance_namespace, scheme_key), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, appearance.cancel.get(), read_done, data);
}

void vanished(GDBusConnection*, const char*, gpointer data)
{
    auto& appearance = *static_cast<Appearance*>(data);
    if (appearance.subscription != 0 && appearance.connection)
        g_dbus_connection_signal_unsubscribe(appearance.connection.get(), appearance.subscription);
    appearance.subscription = 0;
    appearance.scheme.reset();
    apply(appearance);
}

void toolkit_changed(GtkSettings* settings, GParamSpec*, gpointer data)
{
    auto& appearance = *static_cast<Appearance*>(data);
    if (appearance.applying)
        return;
    appearance.toolkit_theme = theme_name(settings);
    apply(appearance);
}

}  // namespace

void follow_desktop_appearance(GtkApplication* application)
{
    auto* settings = gtk_settings_get_default();
    if (!settings)
        return;
    auto appearance = std::make_unique<Appearance>();
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    appearance->toolkit_dark = dark;
    appearance->toolkit_theme = theme_name(settings);
    if (const char* forced = g_getenv("GTK_THEME"))
        appearance->forced_theme = forced;
    auto* state = appearance.get();
    g_object_set_data_full(G_OBJECT(application), appearance_key, appearance.release(),
        [](gpointer data) { std::unique_ptr<Appearance>(static_cast<Appearance*>(data)); });
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(toolkit_changed), state);
    apply(*state);
    // Without auto-start: a session whose portal does not run gets no portal started for it.
    state->watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, portal_name, G_BUS_NAME_WATCHER_FLAGS_NONE, appeared, vanished, state, nullptr);
}

}  // namespace vorblin::shell::gtk
