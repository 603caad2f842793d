// The page keys of a window in GTK (print, find, back, forward, reload), the find bar, and what a
// window does around its page in full screen, at its size and across runs.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "shell/menu.hpp"
#include "shell/shell.hpp"

namespace vorblin::shell::gtk {

class GtkShell;

// Adds the find bar below the menu bar of a new window and hides the menu bar while the window
// is full screen.
void furnish_window(GtkShell& shell, GtkWindow* window, GtkWidget* box, GtkWidget* menu_bar);

// Carries out a page action (shell::is_page_action) in `window`, on the page page_target names.
void run_page_action(GtkShell& shell, GtkWindow* window, MenuAction action);

// Prints the page of the window's view: the server window's page directly, the launcher's
// `workspace` frame through the page's own print call, which reaches the view's "print" signal.
// A handler of that signal that holds back prints a page starts by itself lets this one through
// when user_asked_to_print(view) says so (it answers once per request, for a few seconds).
void print_page(WebKitWebView* view, bool workspace);
bool user_asked_to_print(WebKitWebView* view);

// The window's size at start: the main window's from its last run, all of them fitted into the
// monitor's work area; the main window keeps its size and maximised state for the next run in
// `state_file` (empty: not kept).
void size_window(GtkWindow* window, WebKitWebView* view, GtkWidget* menu_bar, const WindowSpec& blueprint,
    const std::string& state_file);

// Follows the desktop's light or dark setting for the widgets and the pages, from now on.
void follow_desktop_appearance(GtkApplication* application);

}  // namespace vorblin::shell::gtk
