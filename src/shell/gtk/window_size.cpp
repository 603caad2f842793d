// A window's size at start and, for the main window, across runs. The kept state is written
// when the window goes, from what it last showed while on screen: the toolkit keeps the
// unmaximised size as the window's default size, whatever it is maximised to meanwhile.
#include "shell/gtk/page_keys.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include <cstdio>
#include <memory>
#include <string>

#include "shell/gtk/glib_ptr.hpp"
#include "shell/io.hpp"
#include "shell/window_state.hpp"

namespace vorblin::shell::gtk {

namespace {

constexpr const char* kept_key = "vorblin-kept-state";

struct Kept {
    std::string file;
    WindowState state;
};

// The monitor the window will most likely appear on: X11's primary one, else the first.
std::optional<Size> work_area(GtkWindow* window)
{
    auto* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkMonitor* monitor = nullptr;
    GRef<GdkMonitor> first;
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display))
        monitor = gdk_x11_display_get_primary_monitor(display);
#endif
    if (!monitor) {
        auto* monitors = gdk_display_get_monitors(display);
        if (g_list_model_get_n_items(monitors) == 0)
            return std::nullopt;
        first = GRef<GdkMonitor>::adopt(GDK_MONITOR(g_list_model_get_item(monitors, 0)));
        monitor = first.get();
    }
    GdkRectangle area {};
    gdk_monitor_get_geometry(monitor, &area);
#ifdef GDK_WINDOWING_X11
    // The part the panels leave free; other display systems do not tell it.
    if (GDK_IS_X11_MONITOR(monitor))
        gdk_x11_monitor_get_workarea(monitor, &area);
#endif
    return Size { area.width, area.height };
}

std::optional<WindowState> read_kept(const std::string& file)
{
    auto text = io::read_file(file, largest_state_file + 1);
    return text ? parse_window_state(*text) : std::nullopt;
}

void write_kept(const Kept& kept)
{
    const auto text = format_window_state(kept.state);
    ErrorOut error;
    // A temporary file renamed over the old one: a crash leaves the old state or the new.
    if (!g_file_set_contents_full(kept.file.c_str(), text.data(), static_cast<gssize>(text.size()),
            G_FILE_SET_CONTENTS_CONSISTENT, 0600, error.out()))
        (void)std::fprintf(stderr, "Vorblin: Die Fenstergröße konnte nicht gespeichert werden: %s\n",
            error.message().c_str());
}

void track(GtkWindow* window, GParamSpec*, gpointer)
{
    auto* kept = static_cast<Kept*>(g_object_get_data(G_OBJECT(window), kept_key));
    // What the window shows while it goes away (hidden, unmaximised by the toolkit) is not the
    // user's.
    if (!kept || !gtk_widget_get_mapped(GTK_WIDGET(window)) || gtk_window_is_fullscreen(window))
        return;
    int width = 0, height = 0;
    gtk_window_get_default_size(window, &width, &height);
    if (width > 0 && height > 0)
        kept->state.size = { width, height };
    kept->state.maximized = gtk_window_is_maximized(window);
}

}  // namespace

void size_window(GtkWindow* window, WebKitWebView* view, GtkWidget* menu_bar, const WindowSpec& blueprint,
    const std::string& state_file)
{
    // The sizes are those of the page, as on a platform whose menu bar sits outside the
    // window: the menu bar is a widget of our own above the view, so its height can be added.
    int bar_height = 0;
    gtk_widget_measure(
        menu_bar, GTK_ORIENTATION_VERTICAL, blueprint.width, nullptr, &bar_height, nullptr, nullptr);
    Size wanted { blueprint.width, blueprint.height + bar_height };
    const auto kept = state_file.empty() ? std::nullopt : read_kept(state_file);
    const bool maximized = kept.has_value() && kept->maximized;
    if (kept)
        wanted = kept->size;
    const Size minimum { std::max(blueprint.min_width, 0),
        blueprint.min_height > 0 ? blueprint.min_height + bar_height : 0 };
    const auto fit = fit_window(wanted, minimum, work_area(window));
    gtk_window_set_default_size(window, fit.size.width, fit.size.height);
    if (blueprint.min_width > 0 || blueprint.min_height > 0)
        gtk_widget_set_size_request(GTK_WIDGET(view), blueprint.min_width > 0 ? fit.minimum.width : -1,
            blueprint.min_height > 0 ? std::max(1, fit.minimum.height - bar_height) : -1);
    if (state_file.empty())
        return;
    if (maximized)
        gtk_window_maximize(window);
    auto record = std::make_unique<Kept>(Kept { state_file, { fit.size, maximized } });
    g_object_set_data_full(G_OBJECT(window), kept_key, record.release(),
        [](gpointer data) { std::unique_ptr<Kept>(static_cast<Kept*>(data)); });
    for (const char* property : { "notify::default-width", "notify::default-height", "notify::maximized" })
        g_signal_connect(window, property, G_CALLBACK(track), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* window, gpointer) {
        if (auto* kept = static_cast<Kept*>(g_object_get_data(G_OBJECT(window), kept_key)))
            write_kept(*kept);
    }),
        nullptr);
}

}  // namespace vorblin::shell::gtk
