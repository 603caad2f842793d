/*
 * Gets a web process running early by loading a blank page in an unparented view, then creates the
 * real view related to it. The seed passes by ownership from start_launcher_process through the
 * caller into make_web_view, which either drops it or ties it to a signal handler on the new view.
 */
#include "shell/gtk/head_start.hpp"

#include <algorithm>

#include "shell/gtk/integration.hpp"
#include "shell/gtk/rendering.hpp"

namespace vorblin::shell::gtk {

GRef<WebKitWebView> start_launcher_process(
    WebKitWebContext* context, NetworkSessions& sessions, const std::vector<WindowSpec>& windows)
{
    auto launcher = std::ranges::find_if(
        windows, [](const WindowSpec& window) { return window.launcher && !window.url.empty(); });
    if (launcher == windows.end())
        return {};
    auto settings = GRef<WebKitSettings>::adopt(webkit_settings_new());
    apply_rendering(settings.get());
    // A new widget starts with a floating reference. Sinking it gives a full one that adopt() can
    // own, since no container holds this view.
    auto seed = GRef<WebKitWebView>::adopt(
        WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
            "network-session", sessions.for_window(*launcher), "settings", settings.get(), nullptr))));
    webkit_web_view_load_uri(seed.get(), "about:blank");
    return seed;
}

namespace {

void committed_cb(WebKitWebView* view, WebKitLoadEvent event, gpointer seed)
{
    // Disconnecting drops the reference to the hidden view (the handler's data).
    if (event == WEBKIT_LOAD_COMMITTED)
        g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(committed_cb), seed);
}

}  // namespace

WebKitWebView* make_web_view(WebKitWebContext* context, WebKitNetworkSession* session,
    WebKitSettings* settings, WebKitUserContentManager* content, GRef<WebKitWebView> seed)
{
    // A related view takes its context and session from the other one; they must be ours.
    if (seed
        && (webkit_web_view_get_context(seed.get()) != context
            || webkit_web_view_get_network_session(seed.get()) != session))
        seed.reset();
    // Reached without a seed and also after a mismatched one was dropped, so context and session
    // are then passed explicitly.
    if (!seed)
        return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session",
            session, "settings", settings, "user-content-manager", content, nullptr));
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", seed.get(), "settings",
        settings, "user-content-manager", content, nullptr));
    // The closure takes over the seed's reference. Its destroy notify drops it once, whether the
    // handler is disconnected at commit or the view goes first.
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(committed_cb), seed.leak(),
        [](gpointer data, GClosure*) { g_object_unref(data); }, static_cast<GConnectFlags>(0));
    return view;
}

}  // namespace vorblin::shell::gtk
