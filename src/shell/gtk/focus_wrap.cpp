#include "shell/gtk/focus_wrap.hpp"

namespace vorblin::shell::gtk {
namespace {

// WebKit hands the focus back to the toolkit when Tab leaves the page's last control (or Shift+Tab
// its first), and the toolkit then moves it into an empty helper widget that the view keeps for its
// key bindings: nothing visible has the focus, and no key brings it back. Taking the focus back to
// the view at once makes the page the focus again; its next Tab starts at its first control.
void focus_changed_cb(GtkWindow* window, GParamSpec*, gpointer view_pointer)
{
    auto* view = GTK_WIDGET(view_pointer);
    auto* focus = gtk_window_get_focus(window);
    if (!focus || focus == view || !gtk_widget_is_ancestor(focus, view))
        return;
    // Popups of the page (a select's list) are surfaces of their own and keep the focus they take.
    if (gtk_widget_get_native(focus) != GTK_NATIVE(window))
        return;
    if (gtk_widget_get_width(focus) > 0 && gtk_widget_get_height(focus) > 0)
        return;
    // Through no focus at all, so that the view sees its focus come back as from outside.
    gtk_window_set_focus(window, nullptr);
    gtk_widget_grab_focus(view);
}

}  // namespace

void keep_focus_in_page(GtkWindow* window, WebKitWebView* view)
{
    // The window owns the view, so the view outlives every signal of the window.
    g_signal_connect(window, "notify::focus-widget", G_CALLBACK(focus_changed_cb), view);
}

}  // namespace vorblin::shell::gtk
