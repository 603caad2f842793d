// Keeps the keyboard focus of a window inside its web page: Tab past the page's last control and
// Shift+Tab before its first one wrap around inside the page.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

namespace vorblin::shell::gtk {

// Call once, when the view has been put into the window.
void keep_focus_in_page(GtkWindow* window, WebKitWebView* view);

}  // namespace vorblin::shell::gtk
