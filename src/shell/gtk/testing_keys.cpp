/*
 * Reads the state of a window's widgets and cancels print dialogs for the harness. The readers
 * look the window up by label on each call and walk down from its content box by widget type, so
 * they report the widgets as they are now and keep no pointers. A missing window or widget becomes
 * a null that each step passes on. Only the print dialog count outlives a call: a timer raises it
 * and a getter reads it.
 */
#include "shell/gtk/internal.hpp"
#include "shell/gtk/testing.hpp"

namespace vorblin::shell::gtk::testing {

namespace {

// Looks at direct children only and returns the first match, so a widget nested one level deeper
// is not found.
GtkWidget* child_of_type(GtkWidget* parent, GType type)
{
    for (auto* child = gtk_widget_get_first_child(parent); child; child = gtk_widget_get_next_sibling(child))
        if (G_TYPE_CHECK_INSTANCE_TYPE(child, type))
            return child;
    return nullptr;
}

// The box below the window that holds the menu bar, the find bar and the view.
GtkWidget* content_box(App& app, std::string_view label)
{
    auto* window = testing::window(app, label);
    return window ? gtk_window_get_child(window) : nullptr;
}

std::atomic<std::size_t> print_dialogs { 0 };

}  // namespace

std::optional<FindBar> find_bar(App& app, std::string_view label)
{
    auto* box = content_box(app, label);
    auto* bar = box ? child_of_type(box, GTK_TYPE_SEARCH_BAR) : nullptr;
    auto* row = bar ? gtk_search_bar_get_child(GTK_SEARCH_BAR(bar)) : nullptr;
    auto* entry = row ? child_of_type(row, GTK_TYPE_SEARCH_ENTRY) : nullptr;
    auto* status = row ? child_of_type(row, GTK_TYPE_LABEL) : nullptr;
    if (!entry || !status)
        return std::nullopt;
    return FindBar { static_cast<bool>(gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar))),
        gtk_editable_get_text(GTK_EDITABLE(entry)), gtk_label_get_text(GTK_LABEL(status)) };
}

bool menu_bar_visible(App& app, std::string_view label)
{
    auto* box = content_box(app, label);
    auto* bar = box ? child_of_type(box, GTK_TYPE_POPOVER_MENU_BAR) : nullptr;
    // The visible flag can be set before layout, so a height above zero is required too.
    return bar && gtk_widget_get_visible(bar) && gtk_widget_get_height(bar) > 0;
}

bool maximized(App& app, std::string_view label)
{
    auto* window = testing::window(app, label);
    return window && gtk_window_is_maximized(window);
}

void close_display()
{
    if (auto* display = gdk_display_get_default())
        gdk_display_close(display);
}

bool toolkit_prefers_dark()
{
    // g_object_get writes a whole gboolean, which is an int; a C++ bool here would be overrun.
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark;
}

void cancel_print_dialogs()
{
    // The timer sits on the default main context, so a nested loop that runs a dialog there fires
    // it too.
    g_timeout_add(
        50,
        +[](gpointer) -> gboolean {
            GListModel* toplevels = gtk_window_get_toplevels();
            for (guint i = 0, n = g_list_model_get_n_items(toplevels); i < n; ++i) {
                // g_list_model_get_item returns a new reference; adopting it keeps the dialog
                // alive through the response below.
                auto window = GRef<GtkWindow>::adopt(GTK_WINDOW(g_list_model_get_item(toplevels, i)));
                if (std::string_view(G_OBJECT_TYPE_NAME(window.get())) == "GtkPrintUnixDialog"
                    && gtk_widget_get_visible(GTK_WIDGET(window.get()))
                    && !g_object_get_data(G_OBJECT(window.get()), "vorblin-cancelled")) {
                    // Marked before responding: a dialog still visible at the next tick, or seen
                    // by a second timer, is counted once.
                    g_object_set_data(G_OBJECT(window.get()), "vorblin-cancelled", GINT_TO_POINTER(1));
                    ++print_dialogs;
                    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                    gtk_dialog_response(GTK_DIALOG(window.get()), GTK_RESPONSE_CANCEL);
                    G_GNUC_END_IGNORE_DEPRECATIONS
                }
            }
            return G_SOURCE_CONTINUE;
        },
        nullptr);
}

std::size_t print_dialogs_cancelled()
{
    return print_dialogs;
}

}  // namespace vorblin::shell::gtk::testing
