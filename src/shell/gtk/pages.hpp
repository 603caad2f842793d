// What a view's pages may ask of the desktop and of the user (links.cpp, page_dialogs.cpp,
// closing.cpp): links that leave the app, the JavaScript dialogs, and the question before a
// page with unsaved changes is closed. Included inside src/shell/gtk only.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string>

#include "shell/page_dialogs.hpp"

namespace vorblin::shell::gtk {

class GtkShell;

// Connects the view's link decisions (before the page rules, which see only what stays) and
// its popups, and renders its dialogs as the shell's own.
void guard_links(GtkShell& shell, WebKitWebView* view);
void render_page_dialogs(GtkShell& shell, WebKitWebView* view);
// The launcher window's frames turn the user's clicks on links to other sites, and its own
// frames their other navigations there, into popups, which guard_links() sends outside
// (shell/links.hpp); the engine's navigation events that this needs are turned on in `settings`.
void add_frame_links(GtkShell& shell, WebKitSettings* settings, WebKitUserContentManager* content);

// The URL whose origin names the view's dialogs: the workspace frame's server in the
// launcher window, the page shown everywhere else.
std::string dialog_origin_url(GtkShell& shell, WebKitWebView* view);

// Closes `window` after its page agreed, or at once where close_step() says so.
void close_window_asking(GtkShell& shell, GtkWindow* window, CloseRequest request);
// Ends the run after every window's page agreed (Ctrl+Q, the menu).
void quit_asking(GtkShell& shell);
// Connects the window's close button and Ctrl+W to close_window_asking.
void ask_before_closing(GtkShell& shell, GtkWindow* window);
// Puts the question before leaving to the user for a page of `view` that cannot ask itself
// (a frame of another origin); the answer goes to leave_question_answered().
void ask_leave(GtkShell& shell, WebKitWebView* view);
// The page's question before leaving is on screen for `view`, or has been answered.
void leave_question_shown(GtkShell& shell, WebKitWebView* view);
void leave_question_answered(GtkShell& shell, WebKitWebView* view, bool leave);

// The key under which a page dialog keeps its WebKitScriptDialog; tests find the dialog by it.
inline constexpr const char* page_dialog_key = "vorblin-page-dialog";

}  // namespace vorblin::shell::gtk
