// The launcher's web process, started while the application registers on the session bus and
// builds its first window, rather than after them.
#pragma once

#include <webkit/webkit.h>

#include <vector>

#include "shell/gtk/glib_handles.hpp"
#include "shell/shell.hpp"

namespace vorblin::shell::gtk {

class NetworkSessions;

// A sandboxed web process takes a few hundred milliseconds to start here, and a view starts one
// only when it first loads. So a hidden view of the launcher's network session loads an empty
// page as soon as the web context exists, and the launcher's view is made related to it, which
// puts it into that process. The hidden view never shows, has no bridge and reaches no handler.
// Returns it, or nothing when no window shows the launcher page.
GRef<WebKitWebView> start_launcher_process(
    WebKitWebContext* context, NetworkSessions& sessions, const std::vector<WindowSpec>& windows);

// A new view of `context` and `session`. Given the hidden view of start_launcher_process (of the
// same context and session), the view joins its process, and keeps it until the view has
// committed its first page (or is gone), so that the process never runs without a page between.
WebKitWebView* make_web_view(WebKitWebContext* context, WebKitNetworkSession* session,
    WebKitSettings* settings, WebKitUserContentManager* content, GRef<WebKitWebView> seed);

}  // namespace vorblin::shell::gtk
